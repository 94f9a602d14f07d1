#pragma once
// What the XML reader makes of a text, for comparing the nesting guard with it: whether it
// parses (with the flags the loader uses), where it reports its error, and how deep the tree
// it builds nests its elements. Shared by the tests and the fuzz target.

#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

struct XmlReaderView {
    bool parses = false;
    std::size_t errorAt = 0;  // offset of the reader's error; where its text ends (the first
                              // NUL or the end) when it parses
    std::size_t depth = 0;    // element levels of the tree built (attribute and comment nodes
                              // are not elements)
};

inline std::size_t elementDepth(const boost::property_tree::ptree& tree) {
    std::size_t deepest = 0;
    for (const auto& [name, child] : tree) {
        if (name == "<xmlattr>" || name == "<xmlcomment>") continue;
        const std::size_t below = 1 + elementDepth(child);
        if (below > deepest) deepest = below;
    }
    return deepest;
}

inline XmlReaderView xmlReaderView(std::string_view xml) {
    namespace rx = boost::property_tree::detail::rapidxml;
    XmlReaderView view;
    // The offset of an error needs the parser itself; the tree is built by the reader proper.
    std::vector<char> buffer(xml.begin(), xml.end());
    buffer.push_back('\0');
    const std::size_t end = std::string_view(buffer.data()).size();  // before the parser writes
    try {
        rx::xml_document<char> document;
        document.parse<rx::parse_comment_nodes>(buffer.data());
    } catch (const rx::parse_error& e) {
        view.errorAt = static_cast<std::size_t>(e.where<char>() - buffer.data());
        return view;
    }
    std::istringstream stream{std::string(xml)};
    boost::property_tree::ptree tree;
    boost::property_tree::xml_parser::read_xml_internal(stream, tree, 0, "");
    view.parses = true;
    view.errorAt = end;
    view.depth = elementDepth(tree);
    return view;
}

}  // namespace kv::test
