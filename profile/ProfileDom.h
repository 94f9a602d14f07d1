#pragma once
// A profile parsed as the runner's XML reader parses it, without building the reader's tree: the
// same parser (the reader's rapidxml) with the same flags, over one buffer parsed in place, its
// nodes kept as the parser made them. It accepts and refuses the texts the reader does, with the
// reader's words, and holds the same names and values; what the reader's tree would hold of a
// node is said by the functions below. A tree costs several times the text; these nodes cost
// little more than it.

#include <boost/property_tree/detail/rapidxml.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class ProfileDom {
  public:
    using Node = boost::property_tree::detail::rapidxml::xml_node<char>;
    using Attribute = boost::property_tree::detail::rapidxml::xml_attribute<char>;

    // Parses `text` (the bytes as a text-mode read gives them) as parseProfileXml does: the
    // guard against deep nesting first, then the reader's parse; throws what it throws (the
    // reader's errors name `fileName` and the line).
    ProfileDom(std::string text, const std::string& fileName);
    ProfileDom(const ProfileDom&) = delete;
    ProfileDom& operator=(const ProfileDom&) = delete;

    // The document: its children are the top-level elements and comments.
    const Node& root() const noexcept { return document; }

  private:
    std::string buffer;  // the text, parsed in place: the nodes point into it
    boost::property_tree::detail::rapidxml::xml_document<char> document;
};

namespace dom {

// The names the reader's tree gives an element's attributes (the child holding them) and its
// comments.
inline constexpr char kAttributes[] = "<xmlattr>";
inline constexpr char kComment[] = "<xmlcomment>";

// Node types in the reader's terms.
inline bool isElement(const ProfileDom::Node& node) {
    return node.type() == boost::property_tree::detail::rapidxml::node_element;
}
inline bool isComment(const ProfileDom::Node& node) {
    return node.type() == boost::property_tree::detail::rapidxml::node_comment;
}
inline bool isCData(const ProfileDom::Node& node) {
    return node.type() == boost::property_tree::detail::rapidxml::node_cdata;
}
// A data or CDATA node: its text goes into its element's own text.
inline bool isText(const ProfileDom::Node& node) {
    return isCData(node) || node.type() == boost::property_tree::detail::rapidxml::node_data;
}

inline std::string_view nameOf(const ProfileDom::Node& node) {
    return {node.name(), node.name_size()};
}
inline std::string_view valueOf(const ProfileDom::Node& node) {
    return {node.value(), node.value_size()};
}
inline std::string_view nameOf(const ProfileDom::Attribute& attribute) {
    return {attribute.name(), attribute.name_size()};
}
inline std::string_view valueOf(const ProfileDom::Attribute& attribute) {
    return {attribute.value(), attribute.value_size()};
}

// The first element child of `node` named `name`: the reader's tree finds that one by the name.
const ProfileDom::Node* firstElement(const ProfileDom::Node& node, std::string_view name);

// The element at `path` ('.' between element names) below `node`, each step the first of its
// name, as the tree's get_child finds it; null when there is none.
const ProfileDom::Node* elementAt(const ProfileDom::Node& node, const char* path);

// The value of the first attribute of `element` named `name`, as the tree's lookup of it gives;
// nullopt when it has none.
std::optional<std::string_view> attribute(const ProfileDom::Node& element, std::string_view name);

// The children of `element` as the reader's tree lists them, in its order: "<xmlattr>" first
// when the element has attributes, then each child element by its name and each comment as
// "<xmlcomment>"; text is no child (the tree joins it into the element's own text). `visit(name,
// node)` returns false to stop (then so does this); `node` is the element itself for "<xmlattr>".
template <class Visit>
bool forEachChild(const ProfileDom::Node& element, Visit&& visit) {
    if (element.first_attribute() != nullptr && !visit(std::string_view(kAttributes), element)) {
        return false;
    }
    for (const ProfileDom::Node* child = element.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (isElement(*child)) {
            if (!visit(nameOf(*child), *child)) return false;
        } else if (isComment(*child)) {
            if (!visit(std::string_view(kComment), *child)) return false;
        }
    }
    return true;
}

}  // namespace dom

}  // namespace kv
