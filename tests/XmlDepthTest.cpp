// The nesting guard in front of the XML reader: it must see every element level the reader
// builds, and stop where the reader stops, whatever the text does to fool a simpler scan.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "profile/XmlDepth.h"
#include "support/XmlReaderView.h"

namespace kv::test {
namespace {

std::string repeat(const std::string& part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
}

std::string nested(std::size_t levels) { return repeat("<a>", levels) + repeat("</a>", levels); }

TEST(XmlNesting, CountsEveryElementLevelAnEmptyElementIncluded) {
    struct Case {
        std::string xml;
        std::size_t depth;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"<a/>", 1},
        {"<a></a>", 1},
        {"<a><b><c/></b></a>", 3},
        {"<a x='>' y=\"/>\"><b></b></a>", 2},
        {"<?xml version='1.0'?><!-- <a><b><c> --><a><![CDATA[<x><y>]]></a>", 1},
        {"<!DOCTYPE a [<!ELEMENT a ANY>]><a><b></b><b></b></a>", 2},
        {"<a><b></b><c><d></d></c></a>", 3},
        {"<a></a><b><c/></b>", 2},
        // Declarations end where the reader ends them, quotes and brackets notwithstanding.
        {"<!DOCTYPE x \"><a><b></b></a>", 2},
        {"<!X[><a></a>", 1},
        {"<![x[><a></a>", 1},
        {"<!-x><a></a>", 1},
        {"<!DOCTYPEx [><a></a>", 1},
        // Quotes are name characters in element names; brackets nest inside a DOCTYPE.
        {"<x'>" + nested(3) + "</x'>", 4},
        {"<!DOCTYPE x ] [ > <!-- ] >" + nested(3) + "<!-- -->", 3},
        {"<!DOCTYPE x [ [ ] <a> ] ><b/>", 1},
        {"\xEF\xBB\xBF<a><b/></a>", 2},
    };
    for (const auto& c : cases) {
        const XmlNesting n = xmlNesting(c.xml, 100);
        EXPECT_EQ(n.depth, c.depth) << c.xml;
        EXPECT_TRUE(n.wellFormed) << c.xml;
    }
}

TEST(XmlNesting, StopsOnceTheLimitIsExceeded) {
    struct Case {
        std::string xml;
        std::size_t limit;
        std::size_t depth;
    };
    const std::vector<Case> cases = {
        {nested(5), 5, 5},  {nested(5), 4, 5},
        {nested(50), 4, 5}, {repeat("<a>", 4) + "<b/>" + repeat("</a>", 4), 4, 5},
        {"<a/>", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xmlNesting(c.xml, c.limit).depth, c.depth) << c.xml << " limit " << c.limit;
    }
}

// Every input here once fooled a scan of the text (the first ones were found by hand, the rest
// by the fuzz target): the guard must agree with the reader on whether it parses and where it
// fails, and never count fewer levels than the tree the reader builds.
TEST(XmlNesting, AgreesWithTheReaderOnInputsThatFooledEarlierScans) {
    const std::vector<std::string> inputs = {
        "<x'>" + nested(300) + "</x'>",
        "<!DOCTYPE x ] [ > <!-- ] >" + nested(300) + "<!-- -->",
        "<\"><\"/></>",
        "<'>'<</></>",
        "<=\"><a/>\"</>",
        repeat("<a>", 256) + "<b/>" + repeat("</a>", 256),
        "<a>" + nested(2),
        "<a b='x'c='y'>" + nested(2) + "</a>",
        "<a b = \"&#x110000;\"/>",
        "<a b=\"&#1a;\"><c/></a>",
        "<a>&#65</a>",
        "<a>&#;&amp;&lt;&apos;&#xFFFF;&#x10FFFF;<b/></a>",
        "<a b='&#x100000000;'><c/></a>",
        "<a>x<!-- - -- --><b/>y<![CDATA[ ]] ]]><c/></a>",
        "<?xml?><?xml ?><?XmL\t?><?pi <a> ?><a/>",
        "<a></a b>",
        "<a></ a>",
        "</a>",
        "<a><b></b>",
        "<a/ >",
        "<a b>",
        "<a b=c>",
        "<a b='c>",
        "<!DOCTYPE",
        "<!DOCTYPE [",
        "<!DOCTYPE\t[]><a/>",
        "<!x",
        "<?",
        "<!--",
        "<![CDATA[",
        "x",
        std::string("<a>\0<b><c>", 10),
        std::string("<a><b/></a>\0<", 13),
        "\xEF\xBB<a/>",
    };
    for (const auto& xml : inputs) {
        const XmlNesting guard = xmlNesting(xml, static_cast<std::size_t>(-1));
        const XmlReaderView reader = xmlReaderView(xml);
        EXPECT_EQ(guard.wellFormed, reader.parses) << xml;
        EXPECT_EQ(guard.errorAt, reader.errorAt) << xml;
        EXPECT_GE(guard.depth, reader.depth) << xml;
        if (reader.parses) {
            EXPECT_EQ(guard.depth, reader.depth) << xml;
        }
    }
}

// Every byte value in every place where the reader's character classes decide (names,
// blanks, values, text, references, declarations): the guard reads it as the reader does.
TEST(XmlNesting, EveryByteInEveryPlaceIsReadAsTheReaderReadsIt) {
    const std::vector<std::pair<std::string, std::string>> places = {
        {"<a", "/>"},        {"<a b", "='v'/>"},  {"<a", "b='v'/>"},       {"<a b=", "'v'/>"},
        {"<a b='", "'/>"},   {"<a b=\"", "\"/>"}, {"<a>", "</a>"},         {"<a>&", "</a>"},
        {"<a>&#", ";</a>"},  {"<a>&#x", ";</a>"}, {"<!DOCTYPE", "x><a/>"}, {"<?xml", "?><a/>"},
        {"<a></a", "><b/>"}, {"<a><", "/></a>"},  {"<!", "><a/>"},         {"", "<a/>"},
    };
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        for (const auto& [before, after] : places) {
            const std::string xml = before + c + after;
            const XmlNesting guard = xmlNesting(xml, 10);
            const XmlReaderView reader = xmlReaderView(xml);
            EXPECT_EQ(guard.wellFormed, reader.parses) << "byte " << i << " in " << xml;
            EXPECT_EQ(guard.errorAt, reader.errorAt) << "byte " << i << " in " << xml;
            if (reader.parses) {
                EXPECT_EQ(guard.depth, reader.depth) << "byte " << i << " in " << xml;
            }
        }
    }
}

}  // namespace
}  // namespace kv::test
