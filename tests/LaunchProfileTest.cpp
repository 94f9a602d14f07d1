// The profile that KvPeer hands the runner for --slurm and the other controls: loaded by the
// runner's own loader, every chosen task starts the launcher with its options, its position in
// the whole profile, the real tool and exactly the arguments the tool would have got; tasks not
// chosen are left out; a profile the runner refuses is refused with the same message. Also the
// shell-like splitting of the srun options.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "runner/TaskLaunch.h"
#include "runner/TaskRunner.h"
#include "support/TestSupport.h"
#include "tools/kvpeer/launch/LaunchProfile.h"
#include "tools/kvpeer/profile/ProfileTasks.h"

namespace kv::test {
namespace {

using kvpeer::deriveProfile;
using kvpeer::ProfilePlan;
using kvpeer::splitShellWords;

// Escapes an attribute value for a profile written by hand.
std::string attr(const std::string& value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The arguments a task's tool receives (the program name left out), as the runner forms them.
std::vector<std::string> toolArguments(const Task& task) {
    auto args =
        splitCommandLine(composeTaskCommandLine(task.executablePath, task.params, task.caption));
    args.erase(args.begin());
    return args;
}

// A folder standing for the runner's current directory, with a tool and a working directory
// under relative names, and a launcher.
class LaunchProfileFixture : public ::testing::Test {
  protected:
    LaunchProfileFixture() {
        fs::create_directories(dir / "tools");
        writeFile(dir / "tools" / "t.sh", "");
        writeFile(dir / "KvLaunch", "");
        fs::create_directory(dir / "work");
        plan.launcher = dir / "KvLaunch";
        plan.launch.slurm = true;
    }

    fs::path profile() const { return dir / "profile.xml"; }
    fs::path derivedProfile() const { return dir / "derived.xml"; }

    // Writes `xml` ({DIR} expanded), derives it and writes the derived text (when there is one).
    bool derive(std::string xml) {
        boost::replace_all(xml, "{DIR}", dir.path().string());
        writeFile(profile(), xml);
        // Read as KvPeer reads every profile, once, with the nesting guard.
        const kvpeer::ProfileTasks read = kvpeer::readProfileTasks(profile().string());
        if (!read.dom) return false;
        writeFile(derivedProfile(), deriveProfile(*read.dom, dir.path(), plan));
        return true;
    }

    static std::string load(TaskRunner& runner, const fs::path& path) {
        try {
            runner.loadProfile(path.string());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    TempDir dir;
    ProfilePlan plan;
};

std::string profileXml(const std::string& tools, const std::string& projectAttributes,
                       const std::string& tasks) {
    return "<BuildSet><Environments><Environment><Tools>" + tools +
           "</Tools></Environment></Environments><Project " + projectAttributes + ">" + tasks +
           "</Project></BuildSet>";
}

TEST_F(LaunchProfileFixture, LauncherGetsTheRealToolThenExactlyTheTasksArguments) {
    struct Case {
        const char* name;
        std::string params;
        std::string caption;
    };
    const Case cases[] = {
        {"plain words", "--exit=3 a b", "Plain caption"},
        {"no params", "", "Only the caption"},
        {"quoted argument with blanks", R"("two words" x)", "c"},
        {"escaped quote and backslashes", R"(a\"b c\\\"d e\\f "g\\")", "c"},
        {"empty quoted argument", R"("" x "")", "c"},
        {"caption with quotes and backslashes", "p", R"(Say "hi" \ to C:\dir\ and \"x\\)"},
        {"caption ending in a backslash", "p", R"(ends in \)"},
        {"caption with XML specials, tab and newline", "p", "a & b < c > d ' e\tf\ng"},
        {"params with an open quote run into the caption", R"(a "b)", "cap"},
        {"empty caption", "q", ""},
    };
    plan.launch.srunArgs = {"--partition=ci", "--time=5", "--comment=two words \"q\""};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml =
            profileXml(R"(<Tool Name="t" Path="tools/t.sh"/>)",
                       R"(WorkingDir="work" OutputDir="out" StdoutFilenameSuffix=".log")",
                       "<Task Tool=\"t\" Params=\"" + attr(c.params) + "\" Caption=\"" +
                           attr(c.caption) + "\" Id=\"the-id\"/>");
        ASSERT_TRUE(derive(xml));

        // What the tool gets without Slurm: the same task with the tool's path.
        Task direct;
        direct.executablePath = dir / "tools" / "t.sh";
        direct.params = c.params;
        direct.caption = c.caption;

        TaskRunner runner(nullptr);
        ASSERT_EQ(load(runner, derivedProfile()), "");
        ASSERT_EQ(runner.pendingTasks.size(), 1u);
        const Task& task = *runner.pendingTasks.front();
        EXPECT_EQ(task.executablePath, *plan.launcher);
        std::vector<std::string> expected = {"--position=1",
                                             "--slurm",
                                             "--job-name=the-id",
                                             "--srun-arg=--partition=ci",
                                             "--srun-arg=--time=5",
                                             "--srun-arg=--comment=two words \"q\"",
                                             "--",
                                             (dir.path() / "tools/t.sh").string()};
        for (const auto& arg : toolArguments(direct)) expected.push_back(arg);
        EXPECT_EQ(toolArguments(task), expected);

        // Reports and output files stay the same; the working directory is made absolute.
        EXPECT_EQ(task.id, "the-id");
        EXPECT_EQ(task.caption, c.caption);
        EXPECT_EQ(runner.outputDir, fs::path("out"));
        EXPECT_EQ(runner.stdoutFilenameSuffix, ".log");
        EXPECT_EQ(runner.workingDir, dir / "work");
    }
}

TEST_F(LaunchProfileFixture, EveryTaskAndToolIsRewrittenAndAbsolutePathsKept) {
    ASSERT_TRUE(derive(profileXml(R"(<Tool Name="rel" Path="tools/t.sh"/>)"
                                  R"(<Tool Name="abs" Path="{DIR}/tools/t.sh"/>)",
                                  R"(WorkingDir="{DIR}/work")",
                                  R"(<Task Tool="abs" Params="1" Caption="A" Id="a"/>)"
                                  R"(<Task Tool="rel" Params="2" Caption="B" Id=""/>)"
                                  R"(<Task Tool="abs" Params="3" Caption="C" Id="a"/>)")));
    TaskRunner runner(nullptr);
    ASSERT_EQ(load(runner, derivedProfile()), "");
    ASSERT_EQ(runner.tools.size(), 2u);
    for (const auto& [name, path] : runner.tools) EXPECT_EQ(path, *plan.launcher) << name;
    EXPECT_EQ(runner.workingDir, dir / "work");
    // A relative path is appended to the runner's directory; an absolute one stays as written.
    const std::string relative = (dir.path() / "tools/t.sh").string();
    const std::string absolute = dir.path().string() + "/tools/t.sh";
    const std::vector<std::vector<std::string>> expected = {
        {"--position=1", "--slurm", "--job-name=a", "--", absolute, "1", "A"},
        // A task without an id gets no job name of its own.
        {"--position=2", "--slurm", "--", relative, "2", "B"},
        {"--position=3", "--slurm", "--job-name=a", "--", absolute, "3", "C"},
    };
    ASSERT_EQ(runner.pendingTasks.size(), expected.size());
    auto task = runner.pendingTasks.begin();
    for (const auto& args : expected) {
        EXPECT_EQ(toolArguments(**task), args);
        ++task;
    }
}

TEST_F(LaunchProfileFixture, ProfilesTheRunnerRefusesAreRefusedWithTheSameMessage) {
    // Absolute paths: a path that does not exist stays as written, and this process's current
    // directory must play no part in what the runner finds.
    const std::string tool = R"(<Tool Name="t" Path="{DIR}/tools/t.sh"/>)";
    const std::string project = R"(WorkingDir="{DIR}/work")";
    const std::string task = R"(<Task Tool="t" Params="p" Caption="c" Id="i"/>)";
    struct Case {
        const char* name;
        std::string xml;
    };
    const Case cases[] = {
        {"missing tool path",
         profileXml(tool + R"(<Tool Name="m" Path="{DIR}/tools/missing.sh"/>)", project, task)},
        {"tool without a path", profileXml(tool + R"(<Tool Name="m"/>)", project, task)},
        {"tool with an empty path", profileXml(R"(<Tool Name="t" Path=""/>)", project, task)},
        {"tool without a name", profileXml(R"(<Tool Path="{DIR}/tools/t.sh"/>)", project, task)},
        {"missing working directory", profileXml(tool, R"(WorkingDir="{DIR}/nowhere")", task)},
        {"empty working directory", profileXml(tool, R"(WorkingDir="")", task)},
        {"no working directory", profileXml(tool, R"(OutputDir="out")", task)},
        {"unknown tool",
         profileXml(tool, project, R"(<Task Tool="x" Params="" Caption="" Id=""/>)")},
        {"task without params", profileXml(tool, project, R"(<Task Tool="t" Caption="" Id=""/>)")},
        {"task without an id",
         profileXml(tool, project, R"(<Task Tool="t" Params="" Caption=""/>)")},
        {"task without a caption",
         profileXml(tool, project, R"(<Task Tool="t" Params="" Id="i"/>)")},
        {"comment among the tasks", profileXml(tool, project, task + "<!-- c -->")},
        {"other element among the tools", profileXml(tool + "<Tol/>", project, task)},
        {"id too long", profileXml(tool, project,
                                   R"(<Task Tool="t" Params="" Caption="" Id=")" +
                                       std::string(260, 'x') + R"("/>)")},
        {"empty file", ""},
        {"root is not BuildSet", "<Profile/>"},
        {"no project", "<BuildSet><Environments><Environment><Tools>" + tool +
                           "</Tools></Environment></Environments></BuildSet>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(derive(c.xml));
        TaskRunner original(nullptr);
        const std::string expected = load(original, profile());
        ASSERT_NE(expected, "") << "the case must be one the runner refuses";
        TaskRunner derived(nullptr);
        EXPECT_EQ(load(derived, derivedProfile()), expected);
    }
}

TEST_F(LaunchProfileFixture, UnreadableProfileGivesNoDerivedOne) {
    // Nested deeper than the runner's guard allows: refused before the reader's recursion could
    // exhaust the stack.
    std::string deep;
    for (int i = 0; i < 300000; ++i) deep += "<a>";
    for (const std::string& xml :
         {std::string("<BuildSet><Project></BuildSet>"), std::string("not xml at all"),
          std::string("<a><b></a>"), "<BuildSet>" + deep}) {
        SCOPED_TRACE(xml.substr(0, 40));
        EXPECT_FALSE(derive(xml));
    }
    EXPECT_FALSE(kvpeer::readProfileTasks((dir / "missing.xml").string()).dom);
}

// Only the chosen tasks reach the runner, each with its position in the whole profile; without a
// launcher the tasks keep their tools and paths as written.
TEST_F(LaunchProfileFixture, OnlyChosenTasksAreHandedOnWithTheirPositions) {
    const std::string xml =
        profileXml(R"(<Tool Name="t" Path="{DIR}/tools/t.sh"/>)", R"(WorkingDir="{DIR}/work")",
                   R"(<Task Tool="t" Params="1" Caption="A" Id="a"/>)"
                   R"(<Task Tool="t" Params="2" Caption="B" Id="b"/>)"
                   R"(<Task Tool="t" Params="3" Caption="C" Id=""/>)"
                   R"(<Task Tool="t" Params="4" Caption="D" Id="d"/>)");
    const std::string tool = dir.path().string() + "/tools/t.sh";
    struct Case {
        const char* name;
        bool launcher;
        std::vector<bool> chosen;
        std::vector<std::vector<std::string>> args;
    };
    const Case cases[] = {
        {"launcher, two chosen",
         true,
         {false, true, false, true},
         {{"--position=2", "--retries=2", "--", tool, "2", "B"},
          {"--position=4", "--retries=2", "--", tool, "4", "D"}}},
        {"launcher, every task",
         true,
         {},
         {
             {"--position=1", "--retries=2", "--", tool, "1", "A"},
             {"--position=2", "--retries=2", "--", tool, "2", "B"},
             {"--position=3", "--retries=2", "--", tool, "3", "C"},
             {"--position=4", "--retries=2", "--", tool, "4", "D"},
         }},
        {"no launcher", false, {true, false, true, false}, {{"1", "A"}, {"3", "C"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plan = ProfilePlan();
        if (c.launcher) plan.launcher = dir / "KvLaunch";
        plan.launch.retries = 2;
        plan.chosen = c.chosen;
        ASSERT_TRUE(derive(xml));
        TaskRunner runner(nullptr);
        ASSERT_EQ(load(runner, derivedProfile()), "");
        ASSERT_EQ(runner.pendingTasks.size(), c.args.size());
        auto task = runner.pendingTasks.begin();
        for (const auto& args : c.args) {
            EXPECT_EQ((*task)->executablePath, c.launcher ? dir / "KvLaunch" : fs::path(tool));
            EXPECT_EQ(toolArguments(**task), args);
            ++task;
        }
        EXPECT_EQ(runner.workingDir, dir / "work");
    }
}

TEST(SlurmOptionWords, SplitLikeAShellWithoutExpanding) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"  \t\n ", {}},
        {"--partition=ci --time=10", {"--partition=ci", "--time=10"}},
        {"  -p   ci\t-N1\n", {"-p", "ci", "-N1"}},
        {"--comment='two words' x", {"--comment=two words", "x"}},
        {R"('a\b "c"')", {R"(a\b "c")"}},
        {R"("a \"b\" \\ \$HOME \x `")", {R"(a "b" \ $HOME \x `)"}},
        {R"(a\ b \' \")", {"a b", "'", "\""}},
        {"'' \"\" x", {"", "", "x"}},
        {"ab'cd'\"ef\"gh", {"abcdefgh"}},
        {"$HOME ~ *", {"$HOME", "~", "*"}},
        {"a\\\nb c \\\n d", {"ab", "c", "d"}},
        {"\"a\\\nb\"", {"ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitShellWords(c.text), c.words);
    }
    for (const char* bad : {"'open", "a \"open", "\"a\\\"", "trailing\\"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(splitShellWords(bad), std::invalid_argument);
    }
}

}  // namespace
}  // namespace kv::test
