// The profile's schema: the first problem its walk finds in each kind of broken profile, the
// runner's loader refusing with its words for it, and the words KvPeer's hint gives it after
// the runner refused the profile; KvPeer's one read of the profile's bytes; tricky profiles
// that the runner's loader, KvPeer's reading and the profile KvPeer derives take alike.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "profile/ProfileLoader.h"
#include "profile/XmlDepth.h"
#include "runner/TaskRunner.h"
#include "support/DomTree.h"
#include "support/ProfileFixture.h"
#include "support/ProfileReaders.h"
#include "support/TestSupport.h"
#include "tools/kvpeer/profile/ProfileTasks.h"
#include "tools/kvpeer/system/FileRules.h"

namespace kv::schema {
void PrintTo(const ProfileProblem& p, std::ostream* out) {
    *out << "{kind " << static_cast<int>(p.kind) << ", position " << p.position << ", name \""
         << p.name << "\", value \"" << p.value << "\", label "
         << (p.label ? "\"" + *p.label + "\"" : std::string("none")) << "}";
}
}  // namespace kv::schema

namespace kv::test {
namespace {

using schema::ProfileProblem;
using Kind = ProfileProblem::Kind;

// A profile with the tool `kTool` and the tasks `tasks` in a project whose working directory
// exists.
std::string withTasks(const std::string& tasks) {
    return "<BuildSet>" + tools(kTool) + kProject + tasks + "</Project></BuildSet>";
}

struct ProblemCase {
    std::string name;
    std::string xml;                        // {DIR}: a folder with tool.exe and work/
    std::optional<ProfileProblem> problem;  // {DIR} in its value; none for an unreadable one
    std::string hint;  // KvPeer's words, before "; relative paths ..."; {FILE}: the profile
};

void PrintTo(const ProblemCase& c, std::ostream* out) { *out << c.name; }

// A problem of the kind `kind` at `position`.
ProfileProblem at(Kind kind, std::size_t position = 0, std::string name = {},
                  std::string value = {}, std::optional<std::string> label = {}) {
    return {kind, position, std::move(name), std::move(value), std::move(label)};
}

class ProfileProblems : public ProfileFixture, public ::testing::WithParamInterface<ProblemCase> {};

TEST_P(ProfileProblems, TheWalkFindsTheFirstProblem) {
    const ProblemCase& c = GetParam();
    writeFile(profile(), expand(c.xml));
    std::optional<ProfileProblem> expected = c.problem;
    if (expected) expected->value = expand(expected->value);
    EXPECT_EQ(kvpeer::profileProblem(kvpeer::readProfileTasks(profile().string())), expected);
}

TEST_P(ProfileProblems, TheRunnerRefusesWithItsWordsForTheProblem) {
    const ProblemCase& c = GetParam();
    writeFile(profile(), expand(c.xml));
    if (!kvpeer::readProfileTasks(profile().string()).dom) {
        GTEST_SKIP() << "the reader's own failure (ProfileLoaderTest)";
    }
    std::string message;
    try {
        TaskRunner(nullptr).loadProfile(profile().string());
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (!c.problem) {
        EXPECT_EQ(message, "");
        return;
    }
    ProfileProblem expected = *c.problem;
    expected.value = expand(expected.value);
    EXPECT_EQ(message, loaderMessage(expected));
    EXPECT_NE(message, "");
}

TEST_P(ProfileProblems, KvPeersHintNamesTheFirstProblem) {
    const ProblemCase& c = GetParam();
    writeFile(profile(), expand(c.xml));
    const kvpeer::ProfileTasks read = kvpeer::readProfileTasks(profile().string());
    const std::string hint = kvpeer::explainProfileFailure(read, profile().string(), false);
    EXPECT_EQ(hint.substr(0, hint.find("; relative paths are taken against ")), expand(c.hint));
}

const std::string kIdOf260(260, 'x');

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileProblems,
    ::testing::Values(
        ProblemCase{"not_xml", "<BuildSet><Project>", std::nullopt,
                    "the profile is not well-formed XML or cannot be read (the runner's message "
                    "says where)"},
        ProblemCase{"no_tool_list", "<BuildSet><Project WorkingDir=\"{DIR}\"/></BuildSet>",
                    at(Kind::NoToolList),
                    "the profile has no BuildSet/Environments/Environment/Tools element"},
        ProblemCase{"attribute_on_tools",
                    "<BuildSet><Environments><Environment><Tools x=\"1\">" + kTool +
                        "</Tools></Environment></Environments></BuildSet>",
                    at(Kind::NotATool, 1, "<xmlattr>"),
                    "tool 1 of the Tools element is a <xmlattr> element"},
        ProblemCase{"comment_among_tools",
                    "<BuildSet>" + tools(kTool + "<!-- c -->") + "</BuildSet>",
                    at(Kind::NotATool, 2, "<xmlcomment>"),
                    "tool 2 of the Tools element is a <xmlcomment> element"},
        ProblemCase{"tool_without_path",
                    "<BuildSet>" + tools(kTool + R"(<Tool Name="n"/>)") + "</BuildSet>",
                    at(Kind::ToolAttributeMissing, 2, "Path", "", "n"),
                    "tool 2 has no Path attribute"},
        ProblemCase{"named_tool_program_missing",
                    "<BuildSet>" + tools(R"(<Tool Name="m" Path="{DIR}/gone"/>)") + "</BuildSet>",
                    at(Kind::NoSuchProgram, 1, "", "{DIR}/gone", "m"),
                    "tool 1 (Name \"m\") names the program \"{DIR}/gone\", which does not exist"},
        ProblemCase{"nameless_tool_program_missing",
                    "<BuildSet>" + tools(R"(<Tool Path="{DIR}/gone"/>)") + "</BuildSet>",
                    at(Kind::NoSuchProgram, 1, "", "{DIR}/gone"),
                    "tool 1 names the program \"{DIR}/gone\", which does not exist"},
        ProblemCase{"tool_without_name",
                    "<BuildSet>" + tools(R"(<Tool Path="{DIR}/tool.exe"/>)") + "</BuildSet>",
                    at(Kind::ToolAttributeMissing, 1, "Name"), "tool 1 has no Name attribute"},
        ProblemCase{"no_project", "<BuildSet>" + tools(kTool) + "</BuildSet>", at(Kind::NoProject),
                    "the profile has no BuildSet/Project element"},
        ProblemCase{"working_dir_missing",
                    "<BuildSet>" + tools(kTool) + R"(<Project WorkingDir="{DIR}/nowhere"/>)" +
                        "</BuildSet>",
                    at(Kind::NoSuchWorkingDir, 0, "", "{DIR}/nowhere"),
                    "the project's WorkingDir \"{DIR}/nowhere\" does not exist"},
        ProblemCase{"no_working_dir",
                    "<BuildSet>" + tools(kTool) + R"(<Project OutputDir="o"/>)" + "</BuildSet>",
                    at(Kind::NoSuchWorkingDir), "the project's WorkingDir \"\" does not exist"},
        ProblemCase{"other_element_among_tasks", withTasks(kTask + "<Tsk/>"),
                    at(Kind::NotATask, 2, "Tsk"), "task 2 of the Project element is a Tsk element"},
        ProblemCase{"task_without_tool", withTasks(R"(<Task Params="" Caption="" Id="i"/>)"),
                    at(Kind::TaskAttributeMissing, 1, "Tool", "", "i"),
                    "task 1 (Id \"i\") has no Tool attribute"},
        ProblemCase{"unknown_tool", withTasks(kTask + R"(<Task Tool="x" Id="j"/>)"),
                    at(Kind::UnknownTool, 2, "", "x", "j"),
                    "task 2 (Id \"j\") names the tool \"x\", which the Tools do not list"},
        ProblemCase{"task_without_params", withTasks(R"(<Task Tool="unit" Caption="" Id="i"/>)"),
                    at(Kind::TaskAttributeMissing, 1, "Params", "", "i"),
                    "task 1 (Id \"i\") has no Params attribute"},
        ProblemCase{"task_without_caption", withTasks(R"(<Task Tool="unit" Params="" Id="i"/>)"),
                    at(Kind::TaskAttributeMissing, 1, "Caption", "", "i"),
                    "task 1 (Id \"i\") has no Caption attribute"},
        ProblemCase{"task_without_id", withTasks(R"(<Task Tool="unit" Params="" Caption=""/>)"),
                    at(Kind::TaskAttributeMissing, 1, "Id"), "task 1 has no Id attribute"},
        ProblemCase{"id_too_long",
                    withTasks(kTask + R"(<Task Tool="unit" Params="" Caption="" Id=")" + kIdOf260 +
                              R"("/>)"),
                    at(Kind::IdTooLong, 2, "", kIdOf260, kIdOf260),
                    "task 2 has an Id of 260 bytes, at most 259 fit"},
        // The runner stops at a NUL in an id; the hint has no words of its own for it, but for
        // an id too long as well.
        ProblemCase{"id_with_nul",
                    withTasks(R"(<Task Tool="unit" Params="" Caption="" Id="a&#0;b"/>)"),
                    at(Kind::IdWithNul, 1, "", std::string("a\0b", 3), std::string("a\0b", 3)),
                    "the profile \"{FILE}\""},
        ProblemCase{
            "long_id_with_nul",
            withTasks(R"(<Task Tool="unit" Params="" Caption="" Id="&#0;)" + kIdOf260 + R"("/>)"),
            at(Kind::IdWithNul, 1, "", std::string(1, '\0') + kIdOf260,
               std::string(1, '\0') + kIdOf260),
            "task 1 has an Id of 261 bytes, at most 259 fit"},
        ProblemCase{"no_problem", withTasks(kTask), std::nullopt, "the profile \"{FILE}\""}),
    CaseName());

// The bytes a text-mode read changes on Windows: CR LF pairs (in an attribute too), a lone CR,
// and a Ctrl-Z, after which a text-mode read there sees nothing.
TEST(KvPeerProfileRead, ParsesWhatTheRunnerReadsAndDigestsTheFilesBytes) {
    TempDir dir;
    const fs::path file = dir / "profile.xml";
    const std::string bytes =
        "<BuildSet>\r\n<Project WorkingDir=\"a\r\nb\rc\r\"/>\r\n</BuildSet>\r\n\x1a<x/>";
    writeFile(file, bytes);

    std::ifstream textMode(file.string());
    const std::string read{std::istreambuf_iterator<char>(textMode),
                           std::istreambuf_iterator<char>()};
    EXPECT_EQ(kvpeer::textModeText(bytes), read);

    const kvpeer::ProfileTasks peer = kvpeer::readProfileTasks(file.string());
    EXPECT_EQ(peer.digest, kvpeer::profileDigest(bytes));
    boost::property_tree::ptree runnerTree;
    std::string runnerError;
    try {
        readProfileXml(file.string(), runnerTree);
    } catch (const std::exception& e) {
        runnerError = e.what();
    }
    if (runnerError.empty()) {
        ASSERT_TRUE(peer.dom) << peer.readError;
        EXPECT_EQ(domTree(*peer.dom), runnerTree);
    } else {
        EXPECT_FALSE(peer.dom);
        EXPECT_EQ(peer.readError, runnerError);
    }
}

// A profile the XML's less common forms make tricky, what the runner's loader makes of it (its
// message, empty when it takes the profile, and the number of tasks it takes), and KvPeer's
// reading and derived profiles, which must agree with it (support/ProfileReaders.h).
struct TrickyCase {
    std::string name;
    std::string xml;  // {DIR}: a folder with tool.exe, other.exe and work/
    std::string message;
    std::size_t tasks = 0;
};

void PrintTo(const TrickyCase& c, std::ostream* out) { *out << c.name; }

class TrickyProfiles : public ProfileFixture, public ::testing::WithParamInterface<TrickyCase> {};

TEST_P(TrickyProfiles, TheReadersAndTheDerivedProfilesAgree) {
    const TrickyCase& c = GetParam();
    writeFile(profile(), expand(c.xml));
    TaskRunner runner(nullptr);
    std::string message;
    try {
        runner.loadProfile(profile().string());
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, expand(c.message));
    EXPECT_EQ(runner.pendingTasks.size(), c.tasks);
    EXPECT_EQ(readersDiffer(profile().string()), "");
    EXPECT_EQ(derivedDiffers(profile().string(), (dir / "derived.xml").string(), dir / "other.exe"),
              "");
}

std::string nested(std::size_t levels) {
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < levels; ++i) {
        open += "<n a=\"" + std::to_string(i) + "\">";
        close = "</n>" + close;
    }
    return open + "x" + close;
}

// BuildSet, Environments, Environment, Tools and Tool above a tool's children; BuildSet,
// Project and Task above a task's.
const std::size_t kTaskChildLevel = 4;

INSTANTIATE_TEST_SUITE_P(
    Profiles, TrickyProfiles,
    ::testing::Values(
        TrickyCase{"entities",
                   withTasks(R"(<Task Tool="unit" Params="a &amp; b &lt;c&gt; &quot;q&quot; )"
                             R"(&apos;s&apos; &#65;&#x42; &#x20AC; &#128512;" )"
                             R"(Caption="&#10;&#9;x&#13;" Id="e&amp;1"/>)"),
                   "", 1},
        TrickyCase{"unknown_entity_stays_as_written",
                   withTasks(R"(<Task Tool="unit" Params="&nbsp;&" Caption="" Id="u"/>)"), "", 1},
        TrickyCase{"cdata_and_text_in_the_lists",
                   "<BuildSet>" + tools("text <![CDATA[<Tool Name=\"x\"/>]]>" + kTool + " more") +
                       kProject + "<![CDATA[ <Task/> ]]> and text " + kTask +
                       "<Task Tool=\"unit\" Params=\"\" Caption=\"\" Id=\"k\"><![CDATA[a]]]]>"
                       "<![CDATA[>b]]>&lt;&#1;</Task></Project></BuildSet>",
                   "", 2},
        TrickyCase{"comments_outside_the_lists",
                   "<!-- first --><BuildSet><!--- a -- b --->" + tools(kTool) + "<!---->" +
                       kProject + kTask +
                       "<Task Tool=\"unit\" Params=\"\" Caption=\"\" Id=\"j\"><!-- in --></Task>"
                       "</Project></BuildSet><!-- last -->",
                   "", 2},
        TrickyCase{"comment_among_the_tasks", withTasks(kTask + "<!-- c -->" + kTask),
                   "Unexpected xml element: <xmlcomment>", 1},
        TrickyCase{"quotes_and_line_ends_in_attributes",
                   withTasks("<Task Tool='unit' Params='say \"hi\" &apos;x&apos;' Caption=\"it's\n"
                             "two\tlines\" Id=\"q\"/>"),
                   "", 1},
        TrickyCase{"duplicate_attributes_the_first_counts",
                   withTasks(R"(<Task Tool="unit" Tool="none" Params="1" Params="2" Caption="c" )"
                             R"(Id="first" Id="second"/>)"),
                   "", 1},
        TrickyCase{"duplicate_working_dir_the_first_counts",
                   "<BuildSet>" + tools(kTool) +
                       R"(<Project WorkingDir="{DIR}/nowhere" WorkingDir="{DIR}/work">)" + kTask +
                       "</Project></BuildSet>",
                   "Invalid working directory path: {DIR}/nowhere", 0},
        TrickyCase{"deep_nest_below_a_task",
                   withTasks(R"(<Task Tool="unit" Params="" Caption="" Id="d">)" +
                             nested(kMaxProfileDepth - kTaskChildLevel) + "</Task>"),
                   "", 1},
        TrickyCase{"nest_too_deep", withTasks(nested(kMaxProfileDepth)),
                   "Profile nested too deeply: {FILE}", 0},
        TrickyCase{"empty_params_caption_and_id",
                   withTasks(R"(<Task Tool="unit" Params="" Caption="" Id=""/>)"
                             R"(<Task Tool="unit" Params="" Caption="" Id=""></Task>)"),
                   "", 2},
        TrickyCase{"nul_and_controls_in_values",
                   withTasks(R"(<Task Tool="unit" Params="a&#0;b" Caption="&#0;&#26;&#31;" )"
                             R"(Id="n"/>)"),
                   "", 1},
        TrickyCase{"unknown_elements_and_attributes_kept",
                   "<BuildSet x=\"1\"><Other a=\"&lt;\">t<Deeper/></Other>"
                   "<Environments><Environment Name=\"e\"><Extra/><Tools>" +
                       kTool + R"(<Tool Name="second" Path="{DIR}/other.exe"/>)" +
                       "</Tools></Environment></Environments>" + kProject +
                       R"(<Task Tool="second" Params="" Caption="" Id="s" More="m"/>)" +
                       "</Project></BuildSet>",
                   "", 1},
        TrickyCase{"declaration_doctype_and_instructions",
                   "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE BuildSet [<!ENTITY e \"x\">]>"
                   "<?kv a?>" +
                       withTasks(kTask),
                   "", 1},
        TrickyCase{"a_second_buildset_is_not_read",
                   "<BuildSet>" + tools(kTool) + "</BuildSet>" + withTasks(kTask),
                   "No such node (BuildSet.Project)", 0},
        TrickyCase{"project_without_tasks",
                   "<BuildSet>" + tools(kTool) + R"(<Project WorkingDir="{DIR}/work"/></BuildSet>)",
                   "", 0},
        TrickyCase{"dotted_name_is_no_path", "<BuildSet.Environments/>" + withTasks(kTask), "", 1},
        TrickyCase{"attributes_on_the_tool_list",
                   "<BuildSet><Environments><Environment><Tools x=\"1\">" + kTool +
                       "</Tools></Environment></Environments>" + kProject + "</Project></BuildSet>",
                   "Unexpected xml element: <xmlattr>", 0},
        // The reader counts lines in its buffer as the parse left it, where the references it
        // replaced have moved the line ends after them: line 8 of a text of 5.
        TrickyCase{"not_well_formed_after_entities_and_lines",
                   "<BuildSet x=\"&amp;&amp;&#10;\n\n\">\n<Project\n", "{FILE}(8): expected >", 0}),
    CaseName());

}  // namespace
}  // namespace kv::test
