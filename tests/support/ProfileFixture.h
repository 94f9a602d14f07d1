#pragma once
// A folder for profile tests: an existing tool file and working directory that profiles name
// through {DIR}, and the profile's own path, {FILE}.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <exception>
#include <string>

#include "runner/TaskRunner.h"
#include "support/TestSupport.h"

namespace kv::test {

// A temporary directory holding an existing tool file and an existing working directory.
// Profiles name them through {DIR}; {FILE} stands for the profile's own path.
class ProfileFixture : public ::testing::Test {
  protected:
    ProfileFixture() {
        writeFile(dir / "tool.exe", "");
        writeFile(dir / "other.exe", "");
        fs::create_directory(dir / "work");
    }

    std::string expand(std::string text) const {
        boost::replace_all(text, "{DIR}", dir.path().string());
        boost::replace_all(text, "{FILE}", profile().string());
        return text;
    }

    fs::path profile() const { return dir / "profile.xml"; }

    // Loads `xml` into `runner`; returns the failure's message, or "" on success.
    std::string load(TaskRunner& runner, const std::string& xml) const {
        writeFile(profile(), expand(xml));
        try {
            runner.loadProfile(profile().string());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    TempDir dir;
};

// The tool list `inner` with the elements around it; a tool, a project and a task that pass.
inline std::string tools(const std::string& inner) {
    return "<Environments><Environment><Tools>" + inner + "</Tools></Environment></Environments>";
}

inline const std::string kTool = R"(<Tool Name="unit" Path="{DIR}/tool.exe"/>)";
inline const std::string kProject = R"(<Project WorkingDir="{DIR}/work">)";
inline const std::string kTask = R"(<Task Tool="unit" Params="p" Caption="c" Id="i"/>)";

}  // namespace kv::test
