// KvTaskRunner as a process: arguments, the profile check, and the line and exit code of each
// failure that can arise before any task runs.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/Usage.h"
#include "peer/Peer.h"
#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

const std::string kEmptyProfile =
    "<BuildSet><Environments><Environment><Tools/></Environment></Environments>"
    "<Project WorkingDir=\".\"/></BuildSet>";

class EntryPoint : public ::testing::Test {
  protected:
    ProcessResult runner(const std::vector<std::string>& args) {
        return runProgram(programPath("KvTaskRunner"), args, dir.path());
    }
    TempDir dir;
};

// Peers built elsewhere know these codes and line starts, so the table must keep them; KvPeer
// tells the stages apart by the code as a parent sees it, so no two may look alike.
TEST(FailureStages, KeepTheCodesAndLineStartsThatPeersKnow) {
    const std::pair<int, std::string> known[] = {
        {-1, "profile error: "},        {-2, "profile format error: "},
        {-3, "task execution error: "}, {-4, "wait error: "},
        {-5, "Output error: "},         {-10, "general error: "},
        {-20, "unexpected error..."},
    };
    ASSERT_EQ(std::size(kFailureStages), std::size(known));
    std::set<int> seenCodes;
    for (std::size_t i = 0; i < std::size(known); ++i) {
        EXPECT_EQ(kFailureStages[i].code, known[i].first);
        EXPECT_EQ(kFailureStages[i].prefix, known[i].second);
        EXPECT_TRUE(seenCodes.insert(failureExit(kFailureStages[i].stage)).second)
            << kFailureStages[i].name;
    }
}

TEST_F(EntryPoint, WithoutArgumentsRunsKvProfileXmlOfTheCurrentDirectory) {
    writeFile(dir / "KvProfile.xml", kEmptyProfile);
    const ProcessResult r = runner({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The system's text for a path that names nothing, as this platform words it.
std::string notFoundText(const fs::path& missing) {
    boost::system::error_code ec;
    fs::status(missing, ec);
    return ec.message();
}

TEST_F(EntryPoint, ProfileThatNamesNothingIsAProfileError) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        fs::path missing;  // what the runner looks at
    };
    // Windows words a missing folder on the way differently from a missing file.
    const std::vector<Case> cases = {
        {"default name absent", {}, dir / "KvProfile.xml"},
        {"relative name absent", {"missing.xml"}, dir / "missing.xml"},
        {"absolute name absent", {(dir / "no" / "such.xml").string()}, dir / "no" / "such.xml"},
    };
    for (const auto& c : cases) {
        const std::string line =
            failurePrefix(Stage::ProfileCheck) + notFoundText(c.missing) + "\n";
        ASSERT_NE(line, failurePrefix(Stage::ProfileCheck) + "\n");
        const ProcessResult r = runner(c.args);
        EXPECT_EQ(r.exitCode, failureExit(Stage::ProfileCheck)) << c.name;
        EXPECT_EQ(r.out, line) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST_F(EntryPoint, DirectoryAsProfileIsAFormatError) {
    fs::create_directory(dir / "sub");
    for (const std::string& arg : {std::string("sub"), std::string("")}) {
        const ProcessResult r = runner({arg});
        EXPECT_EQ(r.exitCode, failureExit(Stage::ProfileLoad)) << "argument '" << arg << "'";
        // The reader's failure for the directory: "cannot open file" or "read error".
        const std::string where = failurePrefix(Stage::ProfileLoad) + (dir / arg).string();
        EXPECT_EQ(r.out.rfind(where, 0), 0u) << r.out;
        EXPECT_TRUE(r.out == where + ": read error\n" || r.out == where + ": cannot open file\n")
            << r.out;
        EXPECT_EQ(r.err, "");
    }
}

struct LoaderMessageCase {
    const char* name;
    std::string xml;
    std::string message;  // after the stage's prefix
};

void PrintTo(const LoaderMessageCase& c, std::ostream* os) { *os << c.name; }

class EntryPointLoaderMessage : public EntryPoint,
                                public ::testing::WithParamInterface<LoaderMessageCase> {};

TEST_P(EntryPointLoaderMessage, FollowsThePrefix) {
    writeFile(dir / "p.xml", GetParam().xml);
    const ProcessResult r = runner({"p.xml"});
    EXPECT_EQ(r.exitCode, failureExit(Stage::ProfileLoad));
    EXPECT_EQ(r.out, failurePrefix(Stage::ProfileLoad) + GetParam().message + "\n");
}

const std::string kOneTool =
    "<BuildSet><Environments><Environment><Tools><Tool Name=\"t\" Path=\".\"/></Tools>"
    "</Environment></Environments><Project WorkingDir=\".\"><Task Tool=\"t\" Params=\"\" "
    "Caption=\"\" Id=\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPointLoaderMessage,
    ::testing::Values(
        LoaderMessageCase{"no_tool_list", "<BuildSet/>",
                          "No such node (BuildSet.Environments.Environment.Tools)"},
        LoaderMessageCase{
            "bad_working_dir",
            "<BuildSet><Environments><Environment><Tools/></Environment></Environments>"
            "<Project WorkingDir=\"nowhere\"/></BuildSet>",
            "Invalid working directory path: nowhere"},
        LoaderMessageCase{"id_too_long",
                          kOneTool + std::string(300, 'z') + "\"/></Project></BuildSet>",
                          "Task id too long: " + std::string(300, 'z')},
        // A NUL would cut the id short in its report and drop the rest of its file name.
        LoaderMessageCase{"id_with_a_NUL", kOneTool + "report&#0;x\"/></Project></BuildSet>",
                          "Task id contains a NUL character: report"}),
    CaseName());

TEST_F(EntryPoint, DeeplyNestedProfileEndsWithAFormatErrorNotACrash) {
    std::string open;
    std::string close;
    for (int i = 0; i < 200000; ++i) open += "<a>";
    for (int i = 0; i < 200000; ++i) close += "</a>";
    struct Case {
        std::string before;
        std::string after;
    };
    // Declarations and names that a careless depth scan would read past, hiding the nesting.
    const std::vector<Case> cases = {
        {"<BuildSet>", "</BuildSet>"},
        {"<!DOCTYPE x \"><BuildSet>", "</BuildSet>"},
        {"<!X[><BuildSet>", "</BuildSet>"},
        {"<![x[><BuildSet>", "</BuildSet>"},
        {"<x'>", "</x'>"},
        {"<!DOCTYPE x ] [ > <!-- ] >", "<!-- -->"},
        {"<=\"", "\"/>"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "deep.xml", c.before + open + close + c.after);
        const ProcessResult r = runner({"deep.xml"});
        EXPECT_EQ(r.exitCode, failureExit(Stage::ProfileLoad)) << c.before;
        EXPECT_EQ(r.out, failurePrefix(Stage::ProfileLoad) +
                             "Profile nested too deeply: " + (dir / "deep.xml").string() + "\n")
            << c.before;
    }
    // Without the guard's count of empty elements, 257 levels would pass.
    std::string empties;
    for (std::size_t i = 0; i < 256; ++i) empties += "<a>";
    empties += "<b/>";
    for (std::size_t i = 0; i < 256; ++i) empties += "</a>";
    writeFile(dir / "deep.xml", empties);
    const ProcessResult r = runner({"deep.xml"});
    EXPECT_EQ(r.out, failurePrefix(Stage::ProfileLoad) +
                         "Profile nested too deeply: " + (dir / "deep.xml").string() + "\n");
}

// --help and --version ask for the usage only as the only argument and when nothing of that
// name exists; anywhere else the argument is a profile path, as it always was.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    enum class AtName { nothing, profile, folder } atName;  // what the test puts at args[0]
    enum class Expect { usage, profileRun, profileError, formatError } expect;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class EntryPointUsage : public EntryPoint, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(EntryPointUsage, OnlyALoneWordWithoutSuchAFile) {
    const UsageCase& c = GetParam();
    using AtName = UsageCase::AtName;
    using Expect = UsageCase::Expect;
    const fs::path atName = dir / c.args.front();
    if (c.atName == AtName::profile) writeFile(atName, kEmptyProfile);
    if (c.atName == AtName::folder) fs::create_directory(atName);
    // A second argument is an instance name, whose segments must exist for the profile check.
    std::unique_ptr<peer::PeerSegments> peer;
    std::vector<std::string> args = c.args;
    if (args.size() > 1) {
        args[1] = uniqueInstanceName("usage");
        peer = std::make_unique<peer::PeerSegments>(args[1]);
    }
    const ProcessResult r = runner(args);
    EXPECT_EQ(r.err, "");
    switch (c.expect) {
        case Expect::usage:
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, usageText());
            break;
        case Expect::profileRun:
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, "");
            break;
        case Expect::profileError:
            EXPECT_EQ(r.exitCode, failureExit(Stage::ProfileCheck));
            EXPECT_EQ(r.out, failurePrefix(Stage::ProfileCheck) + notFoundText(atName) + "\n");
            break;
        case Expect::formatError:
            EXPECT_EQ(r.exitCode, failureExit(Stage::ProfileLoad));
            EXPECT_EQ(r.out.rfind(failurePrefix(Stage::ProfileLoad) + atName.string(), 0), 0u)
                << r.out;
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPointUsage,
    ::testing::Values(
        UsageCase{"help_alone", {"--help"}, UsageCase::AtName::nothing, UsageCase::Expect::usage},
        UsageCase{
            "version_alone", {"--version"}, UsageCase::AtName::nothing, UsageCase::Expect::usage},
        UsageCase{"help_file_is_the_profile",
                  {"--help"},
                  UsageCase::AtName::profile,
                  UsageCase::Expect::profileRun},
        UsageCase{"version_file_is_the_profile",
                  {"--version"},
                  UsageCase::AtName::profile,
                  UsageCase::Expect::profileRun},
        UsageCase{"help_folder_is_the_profile",
                  {"--help"},
                  UsageCase::AtName::folder,
                  UsageCase::Expect::formatError},
        UsageCase{"help_with_an_instance_is_a_profile_path",
                  {"--help", "instance"},
                  UsageCase::AtName::nothing,
                  UsageCase::Expect::profileError},
        UsageCase{"short_h_is_a_profile_path",
                  {"-h"},
                  UsageCase::AtName::nothing,
                  UsageCase::Expect::profileError},
        UsageCase{"help_with_a_value_is_a_profile_path",
                  {"--help=x"},
                  UsageCase::AtName::nothing,
                  UsageCase::Expect::profileError}),
    CaseName());

TEST(Usage, SaysWhatTheRunnerTakesAndWhereTheReadmeIs) {
    const std::string text = usageText();
    EXPECT_EQ(text.rfind("Usage: KvTaskRunner [PROFILE [INSTANCE]]\n", 0), 0u) << text;
    for (const char* part : {"KvProfile.xml", "INSTANCE-KvTaskRunner",
                             "INSTANCE-OutputSharedBuffer", "KvTestWait.exe", "README.md"}) {
        EXPECT_TRUE(contains(text, part)) << part;
    }
    for (const FailureStage& failure : kFailureStages) {
        EXPECT_TRUE(
            contains(text, std::to_string(exitCodeAsSeen(failure.code)) + "  " + failure.prefix))
            << failure.name;
    }
}

TEST_F(EntryPoint, MissingSegmentFailsBeforeTheProfileCheck) {
    // The relay opens its segment first, so a missing segment wins over a missing profile.
    const std::string name = uniqueInstanceName("entry");
    const ProcessResult r = runner({"missing.xml", name, "ignored third argument"});
    EXPECT_EQ(r.exitCode, failureExit(Stage::General));
    EXPECT_EQ(r.out.rfind(failurePrefix(Stage::General), 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(anySegmentExists(name)) << "the runner never creates a segment";
}

}  // namespace
}  // namespace kv::test
