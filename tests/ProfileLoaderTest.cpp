// The profile loader: every failure it reports, the order of its checks, and what a good
// profile loads into.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <string>
#include <vector>

#include "profile/XmlDepth.h"
#include "runner/TaskRunner.h"
#include "support/ProfileFixture.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

struct FailureCase {
    const char* name;
    std::string xml;
    // Compared as a whole and not searched for a part. It may contain {DIR}, which is replaced
    // before the comparison.
    std::string message;  // exact, after expansion
};

// Many cases are wrong in more than one way, which pins the order of the checks. For example, a
// task with Tool="cc" and nothing else has an unknown tool and also lacks Params, Caption and Id;
// the expected message names the tool, so the lookup must come before the other attributes are
// read. Reordering checks in the loader changes which message appears here.
TEST_F(ProfileFixture, ReportsTheFirstProblemWithItsMessage) {
    // One character more than the longest id that loads. The record's `taskId` field has 260
    // bytes, and the terminating null needs one of them, which leaves 259 for the id.
    const std::string idOf260(260, 'x');
    const std::vector<FailureCase> cases = {
        {"empty file", "", "No such node (BuildSet.Environments.Environment.Tools)"},
        {"root is not BuildSet", "<Profile>" + tools(kTool) + "</Profile>",
         "No such node (BuildSet.Environments.Environment.Tools)"},
        {"tool list before project", "<BuildSet><Project/></BuildSet>",
         "No such node (BuildSet.Environments.Environment.Tools)"},
        {"no project after good tools", "<BuildSet>" + tools(kTool) + "</BuildSet>",
         "No such node (BuildSet.Project)"},
        {"tool path checked before a missing project",
         "<BuildSet>" + tools(R"(<Tool Name="a" Path="{DIR}/missing.exe"/>)") + "</BuildSet>",
         "Invalid task executable path: {DIR}/missing.exe"},
        {"tool without path nor name", "<BuildSet>" + tools("<Tool/>") + "</BuildSet>",
         "No such node (<xmlattr>.Path)"},
        {"missing path reported before missing name",
         "<BuildSet>" + tools(R"(<Tool Path="{DIR}/gone"/>)") + "</BuildSet>",
         "Invalid task executable path: {DIR}/gone"},
        {"tool without name",
         "<BuildSet>" + tools(R"(<Tool Path="{DIR}/tool.exe"/>)") + "</BuildSet>",
         "No such node (<xmlattr>.Name)"},
        {"attribute on Tools",
         "<BuildSet><Environments><Environment><Tools x=\"1\">" + kTool +
             "</Tools></Environment></Environments></BuildSet>",
         "Unexpected xml element: <xmlattr>"},
        {"comment between tools",
         "<BuildSet>" + tools(kTool + "<!-- c -->" + kTool) + "</BuildSet>",
         "Unexpected xml element: <xmlcomment>"},
        {"other element among tools", "<BuildSet>" + tools(kTool + "<Tol/>") + "</BuildSet>",
         "Unexpected xml element: Tol"},
        {"project without working dir",
         "<BuildSet>" + tools(kTool) + R"(<Project OutputDir="o">)" + kTask +
             "</Project></BuildSet>",
         "Invalid working directory path: "},
        {"project without any attribute", "<BuildSet>" + tools(kTool) + "<Project/></BuildSet>",
         "Invalid working directory path: "},
        {"missing working dir",
         "<BuildSet>" + tools(kTool) + R"(<Project WorkingDir="{DIR}/nowhere"/></BuildSet>)",
         "Invalid working directory path: {DIR}/nowhere"},
        {"lower-case task element",
         "<BuildSet>" + tools(kTool) + kProject + R"(<task Tool="unit"/></Project></BuildSet>)",
         "Unexpected xml element: task"},
        {"comment among tasks",
         "<BuildSet>" + tools(kTool) + kProject + kTask + "<!-- c --></Project></BuildSet>",
         "Unexpected xml element: <xmlcomment>"},
        {"task without tool",
         "<BuildSet>" + tools(kTool) + kProject + R"(<Task Params="p"/></Project></BuildSet>)",
         "No such node (<xmlattr>.Tool)"},
        {"unknown tool looked up before params",
         "<BuildSet>" + tools(kTool) + kProject + R"(<Task Tool="cc"/></Project></BuildSet>)",
         "Unexpected tool name: cc"},
        {"tool names are case-sensitive",
         "<BuildSet>" + tools(kTool) + kProject +
             R"(<Task Tool="Unit" Params="" Caption="" Id=""/></Project></BuildSet>)",
         "Unexpected tool name: Unit"},
        {"empty tool list", "<BuildSet>" + tools("") + kProject + kTask + "</Project></BuildSet>",
         "Unexpected tool name: unit"},
        {"task without params",
         "<BuildSet>" + tools(kTool) + kProject + R"(<Task Tool="unit"/></Project></BuildSet>)",
         "No such node (<xmlattr>.Params)"},
        {"caption read before id",
         "<BuildSet>" + tools(kTool) + kProject +
             R"(<Task Tool="unit" Params=""/></Project></BuildSet>)",
         "No such node (<xmlattr>.Caption)"},
        {"task without id",
         "<BuildSet>" + tools(kTool) + kProject +
             R"(<Task Tool="unit" Params="" Caption=""/></Project></BuildSet>)",
         "No such node (<xmlattr>.Id)"},
        {"id longer than the report field",
         "<BuildSet>" + tools(kTool) + kProject + R"(<Task Tool="unit" Params="" Caption="" Id=")" +
             idOf260 + R"("/></Project></BuildSet>)",
         "Task id too long: " + idOf260},
    };
    for (const auto& c : cases) {
        // A new runner for each case, because a load that fails midway may leave behind the tools
        // it had already read.
        TaskRunner runner(nullptr);
        // EXPECT and not ASSERT, so one wrong message doesn't keep the remaining cases from
        // running.
        EXPECT_EQ(load(runner, c.xml), expand(c.message)) << c.name;
    }
}

// The text ends inside the Project tag, so the parser fails before the loader can look up a node.
// Only the shape "path(line): " is checked, without fixing the line number or the parser's
// wording.
TEST_F(ProfileFixture, MalformedXmlNamesTheFileAndLine) {
    TaskRunner runner(nullptr);
    const std::string message = load(runner, "<BuildSet>\n<Project\n");
    EXPECT_EQ(message.rfind(profile().string() + "(", 0), 0u) << message;
    EXPECT_NE(message.find("): "), std::string::npos) << message;
}

TEST_F(ProfileFixture, UnopenableFileSaysSo) {
    TaskRunner runner(nullptr);
    // Calls the loader directly, since `load` would first write the profile and so always have a
    // file to open.
    const std::string missing = (dir / "none.xml").string();
    try {
        runner.loadProfile(missing);
        FAIL() << "loaded a missing file";
    } catch (const boost::property_tree::xml_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), missing + ": cannot open file");
    }
}

// One profile gathers what the loader tolerates. The second Environment and the second Project
// contain Bogus elements, and that Project also has a missing working directory, so the load
// succeeds only if the loader reads the first of each and ignores the rest.
TEST_F(ProfileFixture, LoadsToolsSettingsAndTasksInDocumentOrder) {
    TaskRunner runner(nullptr);
    const std::string xml = R"(<?xml version="1.0"?>
<!-- comments outside the root and inside the outer elements are fine -->
<BuildSet>
  <!-- c --><Environments><!-- c --><Environment><!-- c -->
    <Tools>
      <Tool Name="cc" Path="{DIR}/tool.exe"><!-- inside a tool --></Tool>
      <Tool Name="CC" Path="{DIR}/other.exe" Extra="ignored"/>
      <Tool Name="dup" Path="{DIR}/tool.exe"/>
      <Tool Name="dup" Path="{DIR}/other.exe"/>
      <Tool Name="" Path="{DIR}/work"/>
    </Tools>
  </Environment><Environment><Tools><Bogus/></Tools></Environment></Environments>
  <Project StdoutFilenameSuffix=".log" OutputDir="{DIR}/not-there" WorkingDir="{DIR}/tool.exe">
    text inside the project is ignored
    <Task Tool="dup" Params="-c &quot;a b&quot;" Caption=" spaced " Id="first"><!-- x --></Task>
    <Task Tool="CC" Params="" Caption="" Id=""/>
    <Task Tool="" Params="x" Caption="y" Id="first"/>
  </Project>
  <Project WorkingDir="{DIR}/nowhere"><Bogus/></Project>
</BuildSet>)";
    ASSERT_EQ(load(runner, xml), "");

    // Five Tool elements give four entries, because "dup" occurs twice, while "cc" and "CC" remain
    // separate.
    ASSERT_EQ(runner.tools.size(), 4u);
    EXPECT_EQ(runner.tools.at("cc"), dir / "tool.exe");
    EXPECT_EQ(runner.tools.at("CC"), dir / "other.exe");
    EXPECT_EQ(runner.tools.at("dup"), dir / "other.exe") << "the later tool of a name wins";
    EXPECT_EQ(runner.tools.begin()->first, "") << "byte-wise key order";

    EXPECT_EQ(runner.stdoutFilenameSuffix, ".log");
    // This directory doesn't exist, yet the profile loads: unlike the working directory, the
    // output directory isn't checked here.
    EXPECT_EQ(runner.outputDir, dir / "not-there");
    EXPECT_EQ(runner.workingDir, dir / "tool.exe") << "any existing entry passes";

    ASSERT_EQ(runner.pendingTasks.size(), 3u);
    auto task = runner.pendingTasks.begin();
    // The first task names "dup", so it gets the path of the later definition. The whole tool list
    // must therefore be read before tasks are resolved.
    EXPECT_EQ((*task)->executablePath, dir / "other.exe");
    // The &quot; entities arrive as plain quotes, and the blanks around the caption below are
    // kept.
    EXPECT_EQ((*task)->params, "-c \"a b\"");
    EXPECT_EQ((*task)->caption, " spaced ");
    EXPECT_EQ((*task)->id, "first");
    // Loading only queues tasks; no process belongs to one yet.
    EXPECT_FALSE((*task)->process.valid());
    ++task;
    EXPECT_EQ((*task)->executablePath, dir / "other.exe");
    EXPECT_EQ((*task)->params, "");
    EXPECT_EQ((*task)->id, "");
    ++task;
    // An empty tool name is a key like any other, so Tool="" finds the tool whose Name is empty.
    // Its path is a directory, which passes because only existence is checked.
    EXPECT_EQ((*task)->executablePath, dir / "work");
    EXPECT_EQ((*task)->id, "first") << "ids may repeat";
    EXPECT_TRUE(runner.runningTasks.empty());
    EXPECT_TRUE(runner.finishedTasks.empty());
}

// The lower and upper bounds of what loads. An empty tool list is accepted as long as no task
// names a tool; with a task, the same list gives "Unexpected tool name".
TEST_F(ProfileFixture, NoTasksAndLongestIdLoad) {
    {
        TaskRunner runner(nullptr);
        ASSERT_EQ(load(runner, "<BuildSet>" + tools("") + kProject + "</Project></BuildSet>"), "");
        EXPECT_TRUE(runner.pendingTasks.empty());
        EXPECT_TRUE(runner.tools.empty());
    }
    {
        TaskRunner runner(nullptr);
        // The longest id that fits the report field together with its terminating null; 260
        // characters are refused above.
        const std::string id(259, 'y');
        ASSERT_EQ(load(runner, "<BuildSet>" + tools(kTool) + kProject +
                                   R"(<Task Tool="unit" Params="" Caption="" Id=")" + id +
                                   R"("/></Project></BuildSet>)"),
                  "");
        ASSERT_EQ(runner.pendingTasks.size(), 1u);
        EXPECT_EQ(runner.pendingTasks.front()->id, id);
    }
}

// Restores the current directory when it goes out of scope.
class CurrentDirectory {
  public:
    // `saved` is set in the initializer list, before the body changes the directory. If that
    // change throws, the destructor doesn't run, and it has nothing to undo.
    explicit CurrentDirectory(const fs::path& dir) : saved(fs::current_path()) {
        fs::current_path(dir);
    }
    ~CurrentDirectory() {
        // The error_code overload keeps a failed restore from throwing out of the destructor,
        // which would end the test program.
        boost::system::error_code ignored;
        fs::current_path(saved, ignored);
    }

  private:
    fs::path saved;
};

TEST_F(ProfileFixture, RelativePathsAreCheckedAgainstTheCurrentDirectoryAndStoredAsWritten) {
    // The profile lives in a subdirectory; its relative paths still name entries of the
    // current directory.
    fs::create_directory(dir / "profiles");
    const fs::path nested = dir / "profiles" / "p.xml";
    writeFile(nested, "<BuildSet>" + tools(R"(<Tool Name="t" Path="tool.exe"/>)") +
                          R"(<Project WorkingDir="work" OutputDir="out"></Project></BuildSet>)");
    // As a local, this is destroyed before the fixture, so the process has left the temporary
    // directory by the time `dir` goes away.
    CurrentDirectory here(dir.path());
    TaskRunner runner(nullptr);
    runner.loadProfile(nested.string());
    // Stored without being made absolute, so the meaning of these paths still depends on the
    // current directory after loading.
    EXPECT_EQ(runner.tools.at("t"), fs::path("tool.exe"));
    EXPECT_EQ(runner.workingDir, fs::path("work"));
    EXPECT_EQ(runner.outputDir, fs::path("out"));

    // The guard above still holds the original directory, so this second change needs no guard of
    // its own. The same profile now looks for profiles/tool.exe, which doesn't exist, although the
    // profile itself lies in that folder.
    fs::current_path(dir / "profiles");
    TaskRunner elsewhere(nullptr);
    EXPECT_THROW(elsewhere.loadProfile(nested.string()), std::runtime_error);
}

// The XML is well formed, so depth is the only reason to refuse it before its nodes are looked up.
// The exact message shows that the guard stopped it, and not a later check on the missing tool
// list.
TEST_F(ProfileFixture, DeeplyNestedProfileIsRefusedNotACrash) {
    std::string xml;
    const int levels = 200000;
    // A level takes seven characters, three to open and four to close, so eight per level is
    // enough to avoid reallocation.
    xml.reserve(levels * 8);
    for (int i = 0; i < levels; ++i) xml += "<a>";
    for (int i = 0; i < levels; ++i) xml += "</a>";
    TaskRunner runner(nullptr);
    EXPECT_EQ(load(runner, xml), "Profile nested too deeply: " + profile().string());

    // A profile at the limit still loads as far as its content allows.
    std::string deep = "<BuildSet>" + tools(kTool) + kProject + "</Project><x>";
    // BuildSet and x already take two levels, so the innermost element lies exactly at the limit.
    // With a limit of 10, for example, eight nested elements would be added here. The loader
    // ignores x because it looks up only Environments and Project under the root.
    for (std::size_t i = 0; i < kMaxProfileDepth - 2; ++i) deep += "<a>";
    for (std::size_t i = 0; i < kMaxProfileDepth - 2; ++i) deep += "</a>";
    deep += "</x></BuildSet>";
    TaskRunner atLimit(nullptr);
    EXPECT_EQ(load(atLimit, deep), "");
}

}  // namespace
}  // namespace kv::test
