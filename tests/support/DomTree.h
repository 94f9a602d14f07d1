#pragma once
// The tree the XML reader (flags 0) builds from the nodes of a ProfileDom, made node for node as
// the reader makes it: for comparing KvPeer's parse with the runner's tree whole. Shared by the
// tests and the fuzz target.

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "profile/ProfileDom.h"

namespace kv::test {

inline void addDomNode(const ProfileDom::Node& node, boost::property_tree::ptree& into) {
    using boost::property_tree::ptree;
    if (dom::isText(node)) {
        into.data() += std::string(dom::valueOf(node));
    } else if (dom::isComment(node)) {
        into.push_back({dom::kComment, ptree(std::string(dom::valueOf(node)))});
    } else if (dom::isElement(node)) {
        ptree& element = into.push_back({std::string(dom::nameOf(node)), ptree()})->second;
        if (node.first_attribute() != nullptr) {
            ptree& attributes = element.push_back({dom::kAttributes, ptree()})->second;
            for (const ProfileDom::Attribute* attribute = node.first_attribute();
                 attribute != nullptr; attribute = attribute->next_attribute()) {
                attributes.push_back({std::string(dom::nameOf(*attribute)),
                                      ptree(std::string(dom::valueOf(*attribute)))});
            }
        }
        for (const ProfileDom::Node* child = node.first_node(); child != nullptr;
             child = child->next_sibling()) {
            addDomNode(*child, element);
        }
    }
}

inline boost::property_tree::ptree domTree(const ProfileDom& profile) {
    boost::property_tree::ptree tree;
    for (const ProfileDom::Node* child = profile.root().first_node(); child != nullptr;
         child = child->next_sibling()) {
        addDomNode(*child, tree);
    }
    return tree;
}

}  // namespace kv::test
