/*
 * Tells from the first bytes of a file whether it holds a JSON lines report or a JUnit one. The
 * first check parses the opening line; the second skips the XML prolog and compares the root tag.
 * Both answer false when the head ends too early to tell.
 */
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tools/kvpeer/reports/AsideFile.h"

namespace kv::kvpeer {

bool looksLikeJsonReport(std::string_view head) {
    const std::size_t end = head.find('\n');
    // A first line longer than the head is no line of KvPeer's.
    if (end == std::string_view::npos && head.size() >= kReportHeadBytes) return false;
    boost::system::error_code ec;
    // Without a line feed `end` is npos and the whole head is parsed. Malformed text sets `ec`
    // instead of throwing.
    const boost::json::value line = boost::json::parse(head.substr(0, end), ec);
    return !ec && line.is_object() && line.as_object().contains("record");
}

bool looksLikeJUnitReport(std::string_view head) {
    std::size_t at = 0;
    if (head.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
    // The prolog: blanks, the declaration, processing instructions, comments, a doctype.
    for (;;) {
        at = head.find_first_not_of(" \t\r\n", at);
        if (at == std::string_view::npos) return false;
        std::string_view close;
        if (head.substr(at, 2) == "<?") {
            close = "?>";
        } else if (head.substr(at, 4) == "<!--") {
            close = "-->";
        } else if (head.substr(at, 2) == "<!") {
            close = ">";
        } else {
            break;
        }
        const std::size_t end = head.find(close, at + 2);
        if (end == std::string_view::npos) return false;
        at = end + close.size();
    }
    for (const std::string_view root : {"<testsuites", "<testsuite"}) {
        if (head.substr(at, root.size()) != root) continue;
        const std::size_t after = at + root.size();
        // The name must end here: "<testsuite>" matches, "<testsuiteX" does not.
        if (after < head.size() &&
            std::string_view(" \t\r\n>/").find(head[after]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace kv::kvpeer
