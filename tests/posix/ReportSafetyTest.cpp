// KvPeer's report files and lines when the profile's texts are hostile or careless, and when
// something was planted at a report file's name.

#include <expat.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

// Whether `xml` is well-formed XML 1.0, by a parser that checks every character.
bool wellFormedXml(const std::string& xml, std::string& error) {
    // Naming UTF-8 here overrides any encoding the document declares, so a byte that is not UTF-8
    // is an error whatever the declaration says.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    // The final 1 marks this as the whole document: text cut off before the root element closes
    // fails too, instead of waiting for more input.
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    // The error code belongs to the parser, so it is read before the parser is freed. `error`
    // stays untouched on success.
    if (!ok) error = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return ok;
}

// Each test gets its own folder, which is also where KvPeer runs, so relative report names in the
// arguments land beside the files the test plants and reads.
class KvPeerReports : public ::testing::Test {
  protected:
    // Takes the arguments by value, so putting the instance option in front leaves a caller's case
    // table as it was. Every call makes a new instance name, which keeps the repeated runs of one
    // test apart.
    ProcessResult runPeer(std::vector<std::string> args) {
        args.insert(args.begin(), {"--instance", uniqueInstanceName("reports")});
        return runProgram(programPath("KvPeer"), args, dir.path());
    }
    TempDir dir;
};

TEST_F(KvPeerReports, TextsThatAreNotUtf8OrHoldControlsStillGiveValidFilesAndSafeLines) {
    // Raw bytes that are not UTF-8, and controls by reference (the reader decodes them); no
    // output files (empty suffix), so that the id names no file.
    const std::string id = "id\xFF&#1;x";
    // 0xC3 opens a two-byte sequence that "(" cannot continue, so only that one byte is invalid
    // and the "(" must survive. The reference to 0x9b is different: it decodes to a valid code
    // point, C2 9B in UTF-8.
    const std::string caption = "&#27;[2Jcleared \xC3( &#x9b;2J";
    writeFile(dir / "KvProfile.xml",
              "<BuildSet><Environments><Environment><Tools><Tool Name=\"task\" Path=\"" +
                  programPath("kvh_task").string() +
                  "\"/></Tools></Environment></Environments><Project WorkingDir=\".\">"
                  "<Task Tool=\"task\" Params=\"--exit=1\" Caption=\"" +
                  caption + "\" Id=\"" + id + "\"/></Project></BuildSet>");
    const ProcessResult r =
        runPeer({"--json", "reports.json", "--junit", "junit.xml", "KvProfile.xml"});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;

    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::string> json = lines(readFile(dir / "reports.json"));
    ASSERT_EQ(json.size(), 2u) << "the report and the summary";
    // Boost.JSON refuses text that is not UTF-8.
    const boost::json::object report = boost::json::parse(json[0]).as_object();
    // JSON can carry U+0001 as an escape, so the control comes back intact and only the 0xFF byte
    // is replaced.
    EXPECT_EQ(report.at("id").as_string(), "id" + fffd + "\x01x");
    // The literal is split after \x9B because the "2" that follows is a hex digit and would be
    // taken into the escape.
    EXPECT_EQ(report.at("caption").as_string(), "\x1b[2Jcleared " + fffd +
                                                    "( \xC2\x9B"
                                                    "2J");

    // Expat judges the file first; the property tree is used afterwards only to pick out values,
    // as its parser is lax about characters.
    const std::string junitText = readFile(dir / "junit.xml");
    std::string error;
    EXPECT_TRUE(wellFormedXml(junitText, error)) << error << "\n" << junitText;
    boost::property_tree::ptree junit;
    boost::property_tree::read_xml((dir / "junit.xml").string(), junit);
    const auto& testcase = junit.get_child("testsuites.testsuite.testcase");
    // XML 1.0 has no way to write U+0001, not even by reference, so here both the bad byte and the
    // control become U+FFFD. U+009B is permitted and stays in the caption below, while the escape
    // character is replaced.
    EXPECT_EQ(testcase.get<std::string>("<xmlattr>.name"), "id" + fffd + fffd + "x");
    EXPECT_EQ(testcase.get<std::string>("properties.property.<xmlattr>.value"),
              fffd + "[2Jcleared " + fffd +
                  "( \xC2\x9B"
                  "2J");

    // On the terminal the controls are shown, not obeyed.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r.out;
    EXPECT_TRUE(contains(r.out, "id\\xff\\x01x")) << r.out;
    EXPECT_TRUE(contains(r.out, "\\x1b[2Jcleared \\xc3( \\u009b2J")) << r.out;
}

TEST_F(KvPeerReports, WhatIsPlantedAtAReportFileNameIsNotWrittenThrough) {
    writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"only", "--exit=0", "The only task"}}));
    fs::create_directory(dir / "out");
    writeFile(dir / "victim", "precious\n");
    fs::create_symlink(dir / "victim", dir / "link.json");
    fs::create_symlink(dir / "absent", dir / "dangling.xml");
    // A second name for the profile's own file: the paths differ, so the expected refusal can only
    // come from comparing the files themselves.
    fs::create_hard_link(dir / "KvProfile.xml", dir / "hard.xml");
    ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.xml");
    const std::string profile = readFile(dir / "KvProfile.xml");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    // The first four names are refused with 2; the pipe ends in 125, as a report that cannot be
    // written. No case passes a profile, so KvPeer finds KvProfile.xml by itself.
    const std::vector<Case> cases = {
        {{"--json", "link.json"}, 2, "is a symbolic link, which is not followed,"},
        {{"--junit", "dangling.xml"}, 2, "is a symbolic link, which is not followed,"},
        {{"--junit", "hard.xml"}, 2, "--junit names the profile"},
        {{"--junit", "folder.xml"}, 2, "is a directory and is not replaced"},
        {{"--json", "pipe.json"}, 125, "cannot write the JSON file"},  // nobody reads it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult r = runPeer(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "") << "nothing ran";
        EXPECT_EQ(readFile(dir / "victim"), "precious\n");
        EXPECT_FALSE(fs::exists(dir / "absent"));
        EXPECT_EQ(readFile(dir / "KvProfile.xml"), profile);
        // Intact victim contents would not reveal a link that had been swapped for a regular file,
        // so the link itself is checked.
        EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    }
}

// A report file replaces only an empty file or a report of its kind, whoever wrote it; a file
// of another kind (the profile's name forgotten: --json late.xml) is refused before anything
// runs and kept.
TEST_F(KvPeerReports, AnExistingFileIsReplacedOnlyWhenItIsAReportOfItsKind) {
    writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"only", "--exit=0", "The only task"}}));
    fs::create_directory(dir / "out");
    struct Case {
        const char* name;
        const char* option;
        std::string content;
        bool replaced;
    };
    // The second line of the older JSON report has no record field, yet the file is replaced.
    // "testsuitex" merely starts like a JUnit root and must not match; a byte order mark,
    // declaration and comment before the root must not hide a real one.
    const Case cases[] = {
        {"empty file", "--json", "", true},
        {"older JSON report", "--json", "{\"record\":\"report\",\"id\":\"x\"}\n{}\n", true},
        {"JSON without a record field", "--json", "{\"name\":\"x\"}\n", false},
        {"a profile given as --json", "--json", "<BuildSet><Project/></BuildSet>\n", false},
        {"JUnit of another tool", "--junit",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- ci -->\n<testsuite name=\"t\"></testsuite>",
         true},
        {"JUnit with testsuites root", "--junit", "<testsuites/>", true},
        {"XML of another root", "--junit", "<?xml version=\"1.0\"?><testsuitex/>", false},
        {"a profile given as --junit", "--junit", "<BuildSet><Project/></BuildSet>", false},
        {"plain text", "--junit", "notes\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One name without an extension serves both options, so only the content can tell the
        // kinds apart.
        const fs::path file = dir / "report";
        writeFile(file, c.content);
        const ProcessResult r = runPeer({c.option, "report", "KvProfile.xml"});
        if (c.replaced) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            // None of the old contents holds the task's id "only", so finding it proves that the
            // new report was written.
            EXPECT_TRUE(contains(readFile(file), "only")) << readFile(file);
        } else {
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_TRUE(contains(r.err, "holds something else than a ")) << r.err;
            EXPECT_EQ(readFile(file), c.content);
            EXPECT_EQ(r.out, "") << "nothing ran";
        }
    }
}

// What stands at a report's name is looked at again when the report is moved into place: a file
// of another kind that appeared during the run (here written by a task) is kept as it is, the
// report goes to a name beside it, which the message says, and a run that passed exits with 125.
// Empty files and reports of the kind are still replaced.
struct ChangedNameCase {
    const char* name;
    const char* option;
    const char* report;
    const char* script;  // the one task's, in the run's folder
    const char* kept;    // where the report went; empty: it replaced what was at its name
    const char* message;
    int exitCode;
};

class KvPeerReportNameChanged : public ::testing::TestWithParam<ChangedNameCase> {};

TEST_P(KvPeerReportNameChanged, WhatAppearedIsKeptAndTheReportGoesBeside) {
    const ChangedNameCase& c = GetParam();
    TempDir dir;
    writeFile(dir / "victim", "precious\n");
    writeShellProfile(dir.path(), {{"writer", c.script}});
    const fs::path report = dir / c.report;
    const ProcessResult r = runProgram(
        programPath("KvPeer"),
        {"--instance", uniqueInstanceName("changed"), c.option, c.report, "KvProfile.xml"},
        dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(readFile(dir / "victim"), "precious\n");
    if (std::string(c.kept).empty()) {
        EXPECT_TRUE(contains(readFile(report), "writer")) << r.err;
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_TRUE(contains(readFile(dir / c.kept), "writer")) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, std::string("KvPeer: the ") + c.message +
                                    " and is not replaced; the report is at " + c.kept + "\n"))
        << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat(report.c_str(), &st), 0);
    // What appeared is as the task left it.
    if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(readFile(report), "notes\n");
    }
    // No aside file is left behind.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
}

const ChangedNameCase kChangedNameCases[] = {
    {"plain_text_at_the_JSON_name", "--json", "r.json", "echo notes > r.json\n", "r.kvpeer.json",
     "JSON file r.json changed during the run: it holds something else than a JSON file", 125},
    {"plain_text_at_the_name_of_a_failed_run", "--json", "r.json", "echo notes > r.json; exit 1\n",
     "r.kvpeer.json",
     "JSON file r.json changed during the run: it holds something else than a JSON file", 1},
    {"directory_at_the_JUnit_name", "--junit", "j.xml", "mkdir j.xml\n", "j.kvpeer.xml",
     "JUnit file j.xml changed during the run: it is a directory", 125},
    {"link_at_the_HTML_name", "--html", "h.html", "ln -s victim h.html\n", "h.kvpeer.html",
     "HTML report h.html changed during the run: it is a symbolic link, which is not followed,",
     125},
    {"pipe_at_the_trace_name", "--trace", "t.json", "mkfifo t.json\n", "t.kvpeer.json",
     "trace file t.json changed during the run: it is no regular file", 125},
    {"the_kept_name_taken_too", "--json", "r.json",
     "echo notes > r.json; echo mine > r.kvpeer.json\n", "r.kvpeer-2.json",
     "JSON file r.json changed during the run: it holds something else than a JSON file", 125},
    {"empty_file_is_replaced", "--json", "r.json", ": > r.json\n", "", "", 0},
    {"report_of_the_kind_is_replaced", "--junit", "j.xml", "echo '<testsuites/>' > j.xml\n", "", "",
     0},
};
INSTANTIATE_TEST_SUITE_P(Cases, KvPeerReportNameChanged, ::testing::ValuesIn(kChangedNameCases),
                         CaseName());

// Devices are written directly. A report that cannot be written is said once; the run and the
// other report go on, and a passing run exits with 125.
TEST_F(KvPeerReports, AReportThatCannotBeWrittenIsSaidOnceAndTheRunGoesOn) {
    // Forty reports give a failing file many chances to complain, which makes the single error
    // line below meaningful.
    std::vector<ProfileTaskEntry> tasks;
    for (int i = 0; i < 40; ++i) tasks.push_back({"t" + std::to_string(i), "--exit=0", ""});
    writeFile(dir / "KvProfile.xml", kvhTaskProfile(tasks));
    fs::create_directory(dir / "out");
    // /dev/full opens normally and fails on writing, so the run has already been let through when
    // the error appears.
    const ProcessResult r =
        runPeer({"--json", "/dev/full", "--junit", "junit.xml", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 125) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "writing the JSON file failed: /dev/full")) << r.err;
    EXPECT_TRUE(contains(r.out, "Summary: 40 tasks reported, 0 failed")) << r.out;
    boost::property_tree::ptree junit;
    boost::property_tree::read_xml((dir / "junit.xml").string(), junit);
    EXPECT_EQ(junit.get<int>("testsuites.testsuite.<xmlattr>.tests"), 40);

    // The counterpart: a device that accepts writes leaves the exit code at 0 and prints no error.
    const ProcessResult toNull = runPeer({"--json", "/dev/null", "KvProfile.xml"});
    EXPECT_EQ(toNull.exitCode, 0) << toNull.err;
    EXPECT_EQ(toNull.err, "");
}

}  // namespace
}  // namespace kv::test
