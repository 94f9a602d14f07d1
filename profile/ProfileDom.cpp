#include "profile/ProfileDom.h"

#include <algorithm>
#include <boost/property_tree/detail/xml_parser_error.hpp>
#include <stdexcept>

#include "profile/XmlDepth.h"

namespace kv {

namespace rapidxml = boost::property_tree::detail::rapidxml;

ProfileDom::ProfileDom(std::string text, const std::string& fileName) : buffer(std::move(text)) {
    if (xmlNesting(buffer, kMaxProfileDepth).depth > kMaxProfileDepth) {
        throw std::runtime_error("Profile nested too deeply: " + fileName);
    }
    // The reader's flags for flags 0: comments kept, text neither trimmed nor normalised. The
    // string's own terminator ends the text as the NUL the reader appends does.
    try {
        document.parse<rapidxml::parse_comment_nodes>(buffer.data());
    } catch (const rapidxml::parse_error& e) {
        // The reader counts the lines in the buffer as the parse left it, so this does too.
        const char* begin = buffer.data();
        const auto line =
            static_cast<unsigned long>(std::count(begin, e.where<const char>(), '\n') + 1);
        throw boost::property_tree::xml_parser::xml_parser_error(e.what(), fileName, line);
    }
}

namespace dom {

const ProfileDom::Node* firstElement(const ProfileDom::Node& node, std::string_view name) {
    for (const ProfileDom::Node* child = node.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (isElement(*child) && nameOf(*child) == name) return child;
    }
    return nullptr;
}

const ProfileDom::Node* elementAt(const ProfileDom::Node& node, const char* path) {
    const ProfileDom::Node* at = &node;
    std::string_view rest = path;
    while (at != nullptr) {
        const std::size_t dot = rest.find('.');
        at = firstElement(*at, rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return at;
}

std::optional<std::string_view> attribute(const ProfileDom::Node& element, std::string_view name) {
    for (const ProfileDom::Attribute* found = element.first_attribute(); found != nullptr;
         found = found->next_attribute()) {
        if (nameOf(*found) == name) return valueOf(*found);
    }
    return std::nullopt;
}

}  // namespace dom

}  // namespace kv
