// What KvPeer says of the files a run names, by POSIX's rules: ids that cannot be file names,
// output names that are links, output read only from regular files and shown escaped, and which
// task and folder a task execution failure is about.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

class KvPeerFiles : public ::testing::Test {
  protected:
    KvPeerFiles() { fs::create_directory(dir / "out"); }
    ProcessResult runPeer(std::vector<std::string> args) {
        args.insert(args.begin(), {"--instance", uniqueInstanceName("files")});
        return runProgram(programPath("KvPeer"), args, dir.path());
    }
    void writeProfile(const std::vector<ProfileTaskEntry>& tasks) {
        writeFile(dir / "KvProfile.xml", kvhTaskProfile(tasks));
    }
    TempDir dir;
};

// Before the run, one line each for what will lose a task's output; the run goes on.
TEST_F(KvPeerFiles, WarnsOfIdsThatCannotBeFileNamesAndOfLinksAtOutputNames) {
    const std::string longest(251, 'n');  // with ".txt": 255 bytes, the most a name may have
    const std::string tooLong(252, 'm');
    writeFile(dir / "elsewhere", "kept\n");
    fs::create_symlink(dir / "elsewhere", dir / "out" / "sym.txt");
    fs::create_hard_link(dir / "elsewhere", dir / "out" / "hard.txt");
    writeProfile({{"a/b", "--exit=0", ""},
                  {longest, "--exit=0", ""},
                  {tooLong, "--exit=0", ""},
                  {"sym", "--exit=0", ""},
                  {"hard", "--exit=0", ""},
                  {"plain", "--exit=0", ""}});
    const ProcessResult r = runPeer({"KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 4u) << r.err;
    EXPECT_EQ(err[0],
              "KvPeer: warning: task 1 (Id \"a/b\"): \"a/b.txt\" cannot be a file name "
              "here (it holds a '/'): its output will be lost");
    EXPECT_TRUE(contains(err[1], "task 3 (Id \"" + tooLong + "\")")) << err[1];
    EXPECT_TRUE(contains(err[1], "(it is 256 bytes long, more than 255)")) << err[1];
    EXPECT_TRUE(contains(err[2],
                         "task 4 (Id \"sym\"): its output file out/sym.txt is a symbolic "
                         "link, which the runner does not write through"))
        << err[2];
    EXPECT_TRUE(contains(err[3],
                         "task 5 (Id \"hard\"): its output file out/hard.txt is a hard "
                         "link"))
        << err[3];
    EXPECT_TRUE(contains(r.out, "Summary: 6 tasks reported, 0 failed")) << r.out;
}

// --output-on-failure and JUnit read a task's output only from a regular file at its name,
// never through a link planted there, and show every control character escaped; the tasks a
// cut-off run stopped are shown too.
TEST_F(KvPeerFiles, OutputIsReadOnlyFromRegularFilesAndShownEscaped) {
    writeFile(dir / "secret", "secret of another user\n");
    fs::create_symlink(dir / "secret", dir / "out" / "linked.txt");
    writeProfile({{"linked", "--exit=1", "Fails, its output name is a link"},
                  {"esc", "--out=&#27;]0;title&#7;&#27;[2Jcleared --exit=2", "Fails with ESC"},
                  {"long", "--lines=2 --sleep=600000", "Runs until the timeout"}});
    const ProcessResult r =
        runPeer({"--output-on-failure", "--junit", "j.xml", "--timeout", "1.5", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 124) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "secret of another user")) << r.out;
    EXPECT_FALSE(contains(readFile(dir / "j.xml"), "secret of another user"));
    EXPECT_TRUE(contains(r.out, "output of linked: out/linked.txt cannot be read")) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    EXPECT_TRUE(contains(r.out, "  | \\x1b]0;title\\x07\\x1b[2Jcleared")) << r.out;
    // The timed-out task's output, right before the summary.
    const std::size_t tail =
        r.out.find("  output of long (out/long.txt):\n  | line 1\n  | line 2\n");
    ASSERT_NE(tail, std::string::npos) << r.out;
    EXPECT_LT(tail, r.out.find("Summary: "));
}

// A task's output is read only through the output folder as it was when the run began, and only
// from a regular file with a single link: neither a hard link at the output name (planted before
// the run, or made by the task) nor the folder replaced by a link to another during the run shows
// the other file in any report; the task's line says why. A folder moved aside still shows what
// the task printed, which went there.
struct LinkedOutputCase {
    const char* name;
    const char* script;   // the task "t", in the profile's folder; output out/t.txt
    bool hardLinkBefore;  // out/t.txt is a hard link to the secret before the run
    const char* shown;    // in the console's output block of t
};

class KvPeerLinkedOutput : public ::testing::TestWithParam<LinkedOutputCase> {};

TEST_P(KvPeerLinkedOutput, NothingOfAnotherFileIsShown) {
    const LinkedOutputCase& c = GetParam();
    TempDir dir;
    writeShellProfile(dir.path(), {{"t", c.script}});
    writeFile(dir / "secret", "secret of another user\n");
    fs::create_directory(dir / "other");
    writeFile(dir / "other" / "t.txt", "secret of another folder\n");
    if (c.hardLinkBefore) fs::create_hard_link(dir / "secret", dir / "out" / "t.txt");
    const ProcessResult r =
        runProgram(programPath("KvPeer"),
                   {"--instance", uniqueInstanceName("linked"), "--output-on-failure", "--junit",
                    "j.xml", "--html", "h.html", "KvProfile.xml"},
                   dir.path());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string junit = readFile(dir / "j.xml");
    const std::string html = readFile(dir / "h.html");
    for (const char* secret : {"secret of another user", "secret of another folder"}) {
        EXPECT_FALSE(contains(r.out, secret)) << r.out;
        EXPECT_FALSE(contains(junit, secret)) << junit;
        EXPECT_FALSE(contains(html, secret));
    }
    EXPECT_TRUE(contains(r.out, c.shown)) << r.out;
}

const LinkedOutputCase kLinkedOutputCases[] = {
    {"hard_link_planted_before_the_run", "echo mine; exit 1\n", true,
     "  output of t: out/t.txt cannot be read (it is a hard link, so the file may be "
     "another's)\n"},
    {"hard_link_made_by_the_task", "echo mine; rm out/t.txt; ln secret out/t.txt; exit 1\n", false,
     "  output of t: out/t.txt cannot be read (it is a hard link, so the file may be "
     "another's)\n"},
    {"folder_removed_and_replaced_by_a_link", "echo mine; rm -r out; ln -s other out; exit 1\n",
     false,
     "  output of t: out/t.txt cannot be read (the output folder was removed during the run)\n"},
    {"folder_moved_aside_and_replaced_by_a_link",
     "echo mine; mv out kept; ln -s other out; exit 1\n", false,
     "  output of t (out/t.txt):\n  | mine\n"},
};
INSTANTIATE_TEST_SUITE_P(Cases, KvPeerLinkedOutput, ::testing::ValuesIn(kLinkedOutputCases),
                         CaseName());

// The output folder itself a link when the run begins: the runner writes through it, but what
// is there may be anyone's, so it is not shown.
TEST_F(KvPeerFiles, AnOutputFolderThatIsALinkIsNotReadThrough) {
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"t", "--out=mine --exit=1", ""}}, "linked"));
    const ProcessResult r = runPeer({"--output-on-failure", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(readFile(dir / "real" / "t.txt"), "mine");
    EXPECT_TRUE(contains(r.out,
                         "  output of t: linked/t.txt cannot be read (the output folder linked is "
                         "a symbolic link, which is not followed)\n"))
        << r.out;
}

// After a task execution failure the hint names the task KvPeer takes for the one that could not
// be started, and the working directory; the runner's own line stays as it is.
TEST_F(KvPeerFiles, ATaskExecutionFailureNamesTheTaskAndTheWorkingDirectory) {
    writeFile(dir / "not-a-program.sh", "echo never\n");
    ::chmod((dir / "not-a-program.sh").c_str(), 0644);
    writeFile(dir / "KvProfile.xml",
              "<BuildSet><Environments><Environment><Tools>"
              "<Tool Name=\"ok\" Path=\"" +
                  programPath("kvh_task").string() +
                  "\"/><Tool Name=\"bad\" Path=\"not-a-program.sh\"/>"
                  "</Tools></Environment></Environments><Project WorkingDir=\".\">"
                  "<Task Tool=\"ok\" Params=\"--sleep=60000\" Caption=\"Runs\" Id=\"first\"/>"
                  "<Task Tool=\"bad\" Params=\"\" Caption=\"Cannot start\" Id=\"second\"/>"
                  "</Project></BuildSet>");
    const ProcessResult r = runPeer({"KvProfile.xml"});
    EXPECT_EQ(r.exitCode, failureExit(Stage::TaskRun)) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, failurePrefix(Stage::TaskRun))) << r.out;
    const std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(contains(err[1],
                         "KvPeer: task 2 (Id \"second\"), whose tool "
                         "\"not-a-program.sh\" is no program KvPeer can start, could not "
                         "be started in the working directory "))
        << err[1];
    EXPECT_TRUE(contains(err[1], dir.path().filename().string())) << err[1];
}

}  // namespace
}  // namespace kv::test
