// The rule by which a start on POSIX finds the program that a command line names.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "platform/posix/FindProgram.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using platform::findProgram;

struct FindCase {
    const char* name;
    std::string program;
    std::string path;      // PATH, "{}" standing for the fixture's directory
    bool pathSet;          // false: no PATH at all
    std::string expected;  // "{}" standing for the fixture's directory
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name when
// a test fails, not the bytes of the struct.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

// The mode is set after the write and in full, so the umask of the test run cannot change which
// files count as executable.
void makeFile(const fs::path& file, bool executable) {
    writeFile(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), executable ? 0755 : 0644);
}

// Each pass searches from the start again until no marker is left, so the directory's own name
// must not contain "{}" or the loop would never end. With the directory /tmp/x,
// "{}/first:{}/second" becomes "/tmp/x/first:/tmp/x/second"; text without a marker comes back
// unchanged.
std::string expand(std::string text, const fs::path& dir) {
    for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}"))
        text.replace(at, 2, dir.string());
    return text;
}

class FindProgramRule : public ::testing::TestWithParam<FindCase> {
  protected:
    void SetUp() override {
        // cwd/       here (not executable), both (executable)
        // first/     plain (not executable), both, only, dir/ (a directory)
        // second/    plain, only
        for (const char* d : {"cwd", "first", "second", "first/dir"})
            fs::create_directories(dir / d);
        makeFile(dir / "cwd" / "here", false);
        makeFile(dir / "cwd" / "both", true);
        // The same name is executable in second/, so a search that stopped at the first match by
        // name alone would give the wrong file.
        makeFile(dir / "first" / "plain", false);
        makeFile(dir / "first" / "both", true);
        // Present in both PATH directories but not in cwd/, so the result shows which entry was
        // taken.
        makeFile(dir / "first" / "only", true);
        makeFile(dir / "second" / "plain", true);
        makeFile(dir / "second" / "only", true);
    }
    TempDir dir;
};

TEST_P(FindProgramRule, FindsTheFileAStartWouldRun) {
    const FindCase& c = GetParam();
    const std::string path = expand(c.path, dir.path());
    // A null pointer stands for an unset PATH, which an empty string could not express.
    EXPECT_EQ(findProgram(c.program, dir / "cwd", c.pathSet ? path.c_str() : nullptr),
              expand(c.expected, dir.path()));
}

// The expected path need not exist: "dir" is a directory in first/ and absent from second/, so the
// answer falls back to cwd/dir, which SetUp never creates.
const FindCase kCases[] = {
    {"empty_name_stays_empty", "", "{}/first", true, ""},
    {"absolute_name_as_it_stands", "/no/such/tool", "{}/first", true, "/no/such/tool"},
    {"name_with_slash_against_current_dir", "sub/tool", "{}/first", true, "{}/cwd/sub/tool"},
    {"dot_slash_never_searched", "./only", "{}/first", true, "{}/cwd/./only"},
    {"bare_name_in_current_dir_first", "both", "{}/first", true, "{}/cwd/both"},
    {"current_dir_needs_no_execute_bit", "here", "{}/first", true, "{}/cwd/here"},
    {"bare_name_on_path", "only", "{}/first:{}/second", true, "{}/first/only"},
    {"first_path_entry_wins", "only", "{}/second:{}/first", true, "{}/second/only"},
    {"path_skips_not_executable", "plain", "{}/first:{}/second", true, "{}/second/plain"},
    {"path_skips_directories", "dir", "{}/first:{}/second", true, "{}/cwd/dir"},
    {"empty_path_entries_add_nothing", "only", "::{}/second:", true, "{}/second/only"},
    {"not_found_names_current_dir", "missing", "{}/first:{}/second", true, "{}/cwd/missing"},
    {"no_path_variable", "only", "", false, "{}/cwd/only"},
};

// Every row runs as a test of its own, with a new fixture and so a new directory tree.
INSTANTIATE_TEST_SUITE_P(Cases, FindProgramRule, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace kv::test
