// The profile's schema: the first problem its walk finds in each kind of broken profile, and the
// words KvPeer's hint gives it after the runner refused the profile.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <string>

#include "support/TestSupport.h"
#include "tools/kvpeer/profile/ProfileTasks.h"

namespace kv::test {
namespace {

std::string tools(const std::string& inner) {
    return "<Environments><Environment><Tools>" + inner + "</Tools></Environment></Environments>";
}

const std::string kTool = R"(<Tool Name="unit" Path="{DIR}/tool.exe"/>)";
const std::string kProject = R"(<Project WorkingDir="{DIR}/work">)";
const std::string kTask = R"(<Task Tool="unit" Params="p" Caption="c" Id="i"/>)";

// A profile with the tool table `toolList` and the tasks `tasks` in a project whose working
// directory exists.
std::string withTasks(const std::string& tasks) {
    return "<BuildSet>" + tools(kTool) + kProject + tasks + "</Project></BuildSet>";
}

struct ProblemCase {
    std::string name;
    std::string xml;   // {DIR}: a folder with tool.exe and work/
    std::string hint;  // KvPeer's words, before "; relative paths ..."; {FILE}: the profile
};

class ProfileProblems : public ::testing::TestWithParam<ProblemCase> {
  protected:
    ProfileProblems() {
        writeFile(dir / "tool.exe", "");
        fs::create_directory(dir / "work");
    }

    std::string expand(std::string text) const {
        boost::replace_all(text, "{DIR}", dir.path().string());
        boost::replace_all(text, "{FILE}", profile().string());
        return text;
    }

    fs::path profile() const { return dir / "profile.xml"; }

    TempDir dir;
};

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
        ProblemCase{"not_xml", "<BuildSet><Project>",
                    "the profile is not well-formed XML or cannot be read (the runner's message "
                    "says where)"},
        ProblemCase{"no_tool_list", "<BuildSet><Project WorkingDir=\"{DIR}\"/></BuildSet>",
                    "the profile has no BuildSet/Environments/Environment/Tools element"},
        ProblemCase{"attribute_on_tools",
                    "<BuildSet><Environments><Environment><Tools x=\"1\">" + kTool +
                        "</Tools></Environment></Environments></BuildSet>",
                    "tool 1 of the Tools element is a <xmlattr> element"},
        ProblemCase{"comment_among_tools",
                    "<BuildSet>" + tools(kTool + "<!-- c -->") + "</BuildSet>",
                    "tool 2 of the Tools element is a <xmlcomment> element"},
        ProblemCase{"tool_without_path",
                    "<BuildSet>" + tools(kTool + R"(<Tool Name="n"/>)") + "</BuildSet>",
                    "tool 2 has no Path attribute"},
        ProblemCase{"named_tool_program_missing",
                    "<BuildSet>" + tools(R"(<Tool Name="m" Path="{DIR}/gone"/>)") + "</BuildSet>",
                    "tool 1 (Name \"m\") names the program \"{DIR}/gone\", which does not exist"},
        ProblemCase{"nameless_tool_program_missing",
                    "<BuildSet>" + tools(R"(<Tool Path="{DIR}/gone"/>)") + "</BuildSet>",
                    "tool 1 names the program \"{DIR}/gone\", which does not exist"},
        ProblemCase{"tool_without_name",
                    "<BuildSet>" + tools(R"(<Tool Path="{DIR}/tool.exe"/>)") + "</BuildSet>",
                    "tool 1 has no Name attribute"},
        ProblemCase{"no_project", "<BuildSet>" + tools(kTool) + "</BuildSet>",
                    "the profile has no BuildSet/Project element"},
        ProblemCase{"working_dir_missing",
                    "<BuildSet>" + tools(kTool) + R"(<Project WorkingDir="{DIR}/nowhere"/>)" +
                        "</BuildSet>",
                    "the project's WorkingDir \"{DIR}/nowhere\" does not exist"},
        ProblemCase{"no_working_dir",
                    "<BuildSet>" + tools(kTool) + R"(<Project OutputDir="o"/>)" + "</BuildSet>",
                    "the project's WorkingDir \"\" does not exist"},
        ProblemCase{"other_element_among_tasks", withTasks(kTask + "<Tsk/>"),
                    "task 2 of the Project element is a Tsk element"},
        ProblemCase{"task_without_tool", withTasks(R"(<Task Params="" Caption="" Id="i"/>)"),
                    "task 1 (Id \"i\") has no Tool attribute"},
        ProblemCase{"unknown_tool", withTasks(kTask + R"(<Task Tool="x" Id="j"/>)"),
                    "task 2 (Id \"j\") names the tool \"x\", which the Tools do not list"},
        ProblemCase{"task_without_params", withTasks(R"(<Task Tool="unit" Caption="" Id="i"/>)"),
                    "task 1 (Id \"i\") has no Params attribute"},
        ProblemCase{"task_without_caption", withTasks(R"(<Task Tool="unit" Params="" Id="i"/>)"),
                    "task 1 (Id \"i\") has no Caption attribute"},
        ProblemCase{"task_without_id", withTasks(R"(<Task Tool="unit" Params="" Caption=""/>)"),
                    "task 1 has no Id attribute"},
        ProblemCase{"id_too_long",
                    withTasks(kTask + R"(<Task Tool="unit" Params="" Caption="" Id=")" + kIdOf260 +
                              R"("/>)"),
                    "task 2 has an Id of 260 bytes, at most 259 fit"},
        // The runner stops at a NUL in an id; the hint has no words of its own for it, but for
        // an id too long as well.
        ProblemCase{"id_with_nul",
                    withTasks(R"(<Task Tool="unit" Params="" Caption="" Id="a&#0;b"/>)"),
                    "the profile \"{FILE}\""},
        ProblemCase{
            "long_id_with_nul",
            withTasks(R"(<Task Tool="unit" Params="" Caption="" Id="&#0;)" + kIdOf260 + R"("/>)"),
            "task 1 has an Id of 261 bytes, at most 259 fit"},
        ProblemCase{"no_problem", withTasks(kTask), "the profile \"{FILE}\""}),
    CaseName());

}  // namespace
}  // namespace kv::test
