// Names in a profile on Windows: valid UTF-8 reaches the file system and the task's command line
// as that text (through the wide functions), anything else in the ANSI code page as before; the
// runner's output file and KvPeer's JSON name the same file.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/PathText.h"
#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

struct NameCase {
    const char* name;
    std::string text;     // as the profile's bytes hold it
    std::wstring onDisk;  // the name the file system should get
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

// The test support's readFile takes the narrow name, which the ANSI code page cannot always hold.
std::string contentOf(const fs::path& file) {
    std::string content;
    if (FILE* in = _wfopen(file.c_str(), L"rb")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
            content.append(buffer, got);
        }
        std::fclose(in);
    }
    return content;
}

class Utf8Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Utf8Names, ReachTheFileSystemAsWritten) {
    const NameCase& c = GetParam();
    TempDir dir;
    // The tool in a folder, and the tasks run in a working directory, named by the same text.
    const fs::path toolDir = dir.path() / fs::path(L"tools-" + c.onDisk);
    const fs::path workDir = dir.path() / fs::path(L"work-" + c.onDisk);
    fs::create_directories(toolDir);
    fs::create_directories(workDir / "out");
    fs::copy_file(programPath("kvh_task"), toolDir / "kvh_task.exe");
    writeFile(dir / "KvProfile.xml",
              "<BuildSet><Environments><Environment><Tools><Tool Name=\"t\" Path=\"tools-" +
                  c.text +
                  "\\kvh_task.exe\"/></Tools></Environment></Environments>"
                  "<Project WorkingDir=\"work-" +
                  c.text + "\" OutputDir=\"work-" + c.text +
                  "\\out\" StdoutFilenameSuffix=\".txt\"><Task Tool=\"t\" Params=\"--out=hello\" "
                  "Caption=\"" +
                  c.text + "\" Id=\"" + c.text + "\"/></Project></BuildSet>");
    const std::string instance = uniqueInstanceName("names");
    const ProcessResult r =
        runProgram(programPath("KvPeer"),
                   {"--instance", instance, "--json", "r.json", "KvProfile.xml"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const fs::path output = workDir / "out" / fs::path(c.onDisk + L".txt");
    ASSERT_TRUE(fs::exists(output)) << r.out << r.err;
    EXPECT_EQ(contentOf(output), "hello");

    const std::vector<std::string> json = lines(readFile(dir / "r.json"));
    ASSERT_FALSE(json.empty());
    const boost::json::object report = boost::json::parse(json.front()).as_object();
    // JSON is UTF-8 whatever the profile's encoding: the same file, spelt in UTF-8.
    EXPECT_EQ(platform::pathFromText(std::string(report.at("output").as_string())),
              fs::path(L"work-" + c.onDisk) / L"out" / (c.onDisk + L".txt"));
}

INSTANTIATE_TEST_SUITE_P(Names, Utf8Names,
                         ::testing::Values(
                             // "café-日本" in UTF-8.
                             NameCase{"utf8", "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC",
                                      L"caf\u00E9-\u65E5\u672C"},
                             // "café" in the ANSI code page (1252): not UTF-8, so read as before.
                             NameCase{"ansi", "caf\xE9", L"caf\u00E9"}),
                         CaseName());

}  // namespace
}  // namespace kv::test
