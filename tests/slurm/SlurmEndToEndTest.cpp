// `KvPeer --slurm` against a real Slurm cluster (scripts/slurm-local.sh starts one on this
// machine): the tasks run as jobs, their exit codes, signals, arguments and output come back as
// without Slurm, and a stopped run leaves no job in the queue, no segment and no derived profile.
// Every test is skipped, saying why, when no cluster answers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/start_dir.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <map>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"
#include "support/posix/PrivateTmpdir.h"

namespace kv::test {
namespace {

namespace bp = boost::process;

// Why no cluster can be used, or "" when one answers with a node ready for jobs.
std::string clusterProblem() {
    const fs::path sinfo = bp::search_path("sinfo");
    if (sinfo.empty()) return "sinfo is not on PATH (no Slurm installed)";
    TempDir dir;
    const ProcessResult r =
        runProgram(sinfo, {"--noheader", "--format=%T"}, dir.path(), std::chrono::seconds(60));
    if (r.exitCode != 0) return "sinfo failed: " + r.err;
    for (const auto& state : lines(r.out)) {
        if (state == "idle" || state == "mixed" || state == "allocated") return "";
    }
    return "no node is up (sinfo says: " + r.out + ")";
}

#define SKIP_WITHOUT_CLUSTER()                                                              \
    do {                                                                                    \
        const std::string problem = clusterProblem();                                       \
        if (!problem.empty()) {                                                             \
            GTEST_SKIP() << "no Slurm cluster (" << problem                                 \
                         << "); start one with scripts/slurm-local.sh start (as root) and " \
                            "export SLURM_CONF as it says";                                 \
        }                                                                                   \
    } while (false)

// The queue's jobs whose name starts with `prefix`, one "NAME STATE" line each.
std::vector<std::string> queuedJobs(const std::string& prefix) {
    TempDir dir;
    const ProcessResult r =
        runProgram(bp::search_path("squeue"), {"--noheader", "--format=%j %T"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> found;
    for (const auto& line : lines(r.out)) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

// A run's folder: a task script that shows the job it runs in and then runs kvh_task, a
// profile of such tasks, and a private temporary folder for KvPeer (TMPDIR), which must be
// empty again once KvPeer has ended.
class SlurmRun : public ::testing::Test {
  protected:
    SlurmRun() {
        fs::create_directory(dir / "out");
        writeFile(dir / "job.sh",
                  "#!/bin/sh\necho \"job=$SLURM_JOB_ID name=$SLURM_JOB_NAME extra=$KV_EXTRA\"\n"
                  "exec '" +
                      programPath("kvh_task").string() + "' \"$@\"\n");
        fs::permissions(dir / "job.sh", fs::owner_all);
    }

    // Ids are unique to this run, so that jobs of other runs in the queue do not count.
    std::string id(const std::string& name) const { return prefix + name; }

    void writeProfile(const std::vector<ProfileTaskEntry>& tasks) {
        // The tool by a relative name, in a relative working directory: KvPeer must make both
        // absolute for srun.
        std::string xml =
            "<BuildSet><Environments><Environment><Tools><Tool Name=\"job\" Path=\"job.sh\"/>"
            "</Tools></Environment></Environments>"
            "<Project WorkingDir=\".\" OutputDir=\"out\" StdoutFilenameSuffix=\".txt\">";
        for (const auto& task : tasks) {
            xml += "<Task Tool=\"job\" Params=\"" + task.params + "\" Caption=\"" + task.caption +
                   "\" Id=\"" + task.id + "\"/>";
        }
        writeFile(dir / "KvProfile.xml", xml + "</Project></BuildSet>");
    }

    std::vector<std::string> peerArgs(std::vector<std::string> more) const {
        more.insert(more.begin(), {"--instance", instance});
        more.push_back("KvProfile.xml");
        return more;
    }

    void expectNothingLeft() {
        EXPECT_FALSE(anySegmentExists(instance));
        EXPECT_EQ(tmp.runFolders(), std::vector<fs::path>{}) << "left behind";
        // A job ended by a signal may be listed for a moment while Slurm cleans up.
        EXPECT_TRUE(waitFor([&] { return queuedJobs(prefix).empty(); }, std::chrono::seconds(90)))
            << "still queued: " << queuedJobs(prefix).front();
    }

    TempDir dir;
    PrivateTmpdir tmp{dir / "tmp"};
    std::string instance = uniqueInstanceName("slurm");
    std::string prefix = instance + "-";
};

// Waits (generously) for `peer` to end and gives its wait status; false if it did not end.
bool endStatus(bp::child& peer, int& status) {
    const bool ended = waitFor(
        [&] {
            std::error_code ec;
            return !peer.running(ec);
        },
        std::chrono::seconds(90));
    if (!ended) return false;
    peer.wait();
    status = peer.native_exit_code();
    return true;
}

// The arguments kvh_task recorded (its current directory first, argv[0] left out).
std::vector<std::string> recorded(const fs::path& file) {
    std::vector<std::string> fields = nulFields(file);
    if (fields.size() >= 2) fields.erase(fields.begin() + 1);
    return fields;
}

TEST_F(SlurmRun, TasksRunAsJobsWithTheirExitCodesSignalsArgumentsAndOutput) {
    SKIP_WITHOUT_CLUSTER();
    // In the profile's XML: quotes and backslashes, which must reach the task exactly.
    const std::string caption = R"(Say "hi" \ to C:\dir\ and \"x\\)";
    const std::string captionXml = boost::replace_all_copy(caption, "\"", "&quot;");
    writeProfile({
        {id("ok"), "--record=ok.rec --out=fine", captionXml},
        {id("args"), "--record=args.rec &quot;two words&quot; a\\&quot;b c\\\\d", "Arguments"},
        {id("fails"), "--exit=3", "Fails with 3"},
        {id("killed"), "--signal=9", "Killed by a signal"},
    });
    const ProcessResult r = runProgram(programPath("KvPeer"),
                                       peerArgs({"--slurm=--export=ALL,'KV_EXTRA=two words'",
                                                 "--json", "r.json", "--junit", "r.xml"}),
                                       dir.path());
    // Two tasks failed.
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Summary: 4 tasks reported, 2 failed")) << r.out;

    std::map<std::string, std::int64_t> exitCodes;
    for (const auto& line : lines(readFile(dir / "r.json"))) {
        const auto report = boost::json::parse(line).as_object();
        if (!report.contains("id")) continue;  // not a report
        exitCodes[std::string(report.at("id").as_string())] = report.at("exitCode").as_int64();
    }
    const std::map<std::string, std::int64_t> expected = {
        {id("ok"), 0}, {id("args"), 0}, {id("fails"), 3}, {id("killed"), -SIGKILL}};
    EXPECT_EQ(exitCodes, expected);
    EXPECT_TRUE(contains(r.out, "FAILED " + id("fails"))) << r.out;
    // The JUnit report names the same tasks and failures, with the profile's captions.
    boost::property_tree::ptree junit;
    boost::property_tree::read_xml((dir / "r.xml").string(), junit);
    const auto& suite = junit.get_child("testsuites.testsuite");
    EXPECT_EQ(suite.get<int>("<xmlattr>.tests"), 4);
    EXPECT_EQ(suite.get<int>("<xmlattr>.failures"), 2);
    EXPECT_EQ(suite.get<int>("<xmlattr>.errors"), 0);
    std::map<std::string, std::string> captions;
    for (const auto& [name, child] : suite) {
        if (name != "testcase") continue;
        captions[child.get<std::string>("<xmlattr>.name")] =
            child.get<std::string>("properties.property.<xmlattr>.value");
    }
    EXPECT_EQ(captions[id("ok")], caption);
    EXPECT_EQ(captions[id("killed")], "Killed by a signal");

    // Each task ran as a job of its own, named after its id, with the srun options given.
    const std::string okOut = readFile(dir / "out" / (id("ok") + ".txt"));
    const auto okLines = lines(okOut);
    ASSERT_EQ(okLines.size(), 2u) << okOut;
    EXPECT_TRUE(okLines[0].rfind("job=", 0) == 0 && okLines[0].size() > 4 &&
                std::isdigit(static_cast<unsigned char>(okLines[0][4])))
        << okLines[0];
    EXPECT_TRUE(contains(okLines[0], " name=" + id("ok") + " extra=two words")) << okLines[0];
    EXPECT_EQ(okLines[1], "fine");
    const std::string argsJob = lines(readFile(dir / "out" / (id("args") + ".txt"))).at(0);
    EXPECT_NE(argsJob.substr(0, argsJob.find(' ')), okLines[0].substr(0, okLines[0].find(' ')));

    const std::string cwd = fs::canonical(dir.path()).string();
    EXPECT_EQ(recorded(dir / "ok.rec"),
              (std::vector<std::string>{cwd, "--record=ok.rec", "--out=fine", caption}));
    EXPECT_EQ(recorded(dir / "args.rec"),
              (std::vector<std::string>{cwd, "--record=args.rec", "two words", "a\"b", "c\\\\d",
                                        "Arguments"}));
    // A failed job's output says how it ended, in srun's words.
    EXPECT_TRUE(contains(readFile(dir / "out" / (id("fails") + ".txt")), "exit code 3"));
    expectNothingLeft();
}

TEST_F(SlurmRun, SrunOptionsThatCannotBeServedFailEveryTaskAndSayWhy) {
    SKIP_WITHOUT_CLUSTER();
    writeProfile({{id("a"), "--out=never", "A"}, {id("b"), "--out=never", "B"}});
    const ProcessResult r = runProgram(
        programPath("KvPeer"), peerArgs({"--slurm=--partition=kv-no-such-partition"}), dir.path());
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    for (const char* name : {"a", "b"}) {
        const std::string out = readFile(dir / "out" / (id(name) + ".txt"));
        EXPECT_FALSE(contains(out, "never")) << out;
        EXPECT_TRUE(contains(out, "srun: error:")) << out;
    }
    expectNothingLeft();
}

// A failed job's output, srun's word on it included, is shown under its report.
TEST_F(SlurmRun, OutputOnFailureShowsTheFailedJobsOutput) {
    SKIP_WITHOUT_CLUSTER();
    writeProfile({{id("fails"), "--out=why --exit=3", "Fails"}, {id("ok"), "--out=fine", "Ok"}});
    const ProcessResult r =
        runProgram(programPath("KvPeer"), peerArgs({"--slurm", "--output-on-failure"}), dir.path());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // Each line of the output file, marked: the job's own line first, srun's last (the task's
    // "why" has no line end, so srun's message follows it on its line).
    EXPECT_TRUE(contains(r.out, "  | job=")) << r.out;
    EXPECT_TRUE(contains(r.out, "why")) << r.out;
    EXPECT_TRUE(contains(r.out, "srun: error: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Exited with exit code 3")) << r.out;
    EXPECT_FALSE(contains(r.out, "fine")) << "a task that passed shows no output: " << r.out;
    expectNothingLeft();
}

// --timeout ends the run as Ctrl-C does: the job of the task cut off leaves the queue.
TEST_F(SlurmRun, TimeoutEndsTheRunAndItsJobs) {
    SKIP_WITHOUT_CLUSTER();
    writeProfile({{id("long"), "--sleep=600000", "Runs for ten minutes"}});
    const ProcessResult r =
        runProgram(programPath("KvPeer"), peerArgs({"--slurm", "--timeout", "3"}), dir.path());
    EXPECT_EQ(r.exitCode, 124) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "timed out")) << r.out << r.err;
    expectNothingLeft();
}

// --slurm with every control of the launcher: one slot (taken before srun), a time limit and a
// retry for each job step, standard error into the output file; then a run stopped while one
// step runs and the other waits for the slot.
TEST_F(SlurmRun, JobStepsTakeSlotsTimeLimitsRetriesAndStandardError) {
    SKIP_WITHOUT_CLUSTER();
    writeProfile({
        {id("flaky"), "--fail-once=flaky.once --err=said --out=done", "Fails once"},
        {id("slow"), "--out=begun --sleep=600000", "Runs past its limit"},
        {id("fine"), "--out=fine", "Passes"},
    });
    ProcessResult r =
        runProgram(programPath("KvPeer"),
                   peerArgs({"--slurm", "-j", "1", "--task-timeout", "4", "--grace", "2",
                             "--retries", "1", "--capture-stderr", "--json", "r.json"}),
                   dir.path());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "(flaky: passed on attempt 2)")) << r.out;
    std::map<std::string, boost::json::object> byId;
    for (const auto& line : lines(readFile(dir / "r.json"))) {
        const auto record = boost::json::parse(line).as_object();
        if (record.at("record").as_string() == "report") {
            byId[std::string(record.at("id").as_string())] = record;
        }
    }
    ASSERT_EQ(byId.size(), 3u);
    EXPECT_TRUE(byId[id("flaky")].at("flaky").as_bool());
    EXPECT_TRUE(byId[id("slow")].at("timedOut").as_bool());
    EXPECT_EQ(byId[id("slow")].at("attempts").to_number<int>(), 2);
    // Each attempt's output, srun's word on the first and the task's standard error among it.
    const std::string flaky = readFile(dir / "out" / (id("flaky") + ".txt"));
    EXPECT_TRUE(contains(flaky, "----- KvLaunch: attempt 2 of 2 -----")) << flaky;
    EXPECT_TRUE(contains(flaky, "Exited with exit code 1")) << flaky;
    EXPECT_TRUE(contains(flaky, "said")) << flaky;
    expectNothingLeft();

    writeProfile({{id("one"), "--pid=one.pid --sleep=600000", "Runs or waits"},
                  {id("two"), "--pid=two.pid --sleep=600000", "Runs or waits"}});
    StartedProgram peer(programPath("KvPeer"), peerArgs({"--slurm", "-j", "1"}), dir.path());
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "one.pid") || fs::exists(dir / "two.pid"); },
                        std::chrono::seconds(90)));
    ASSERT_EQ(::kill(static_cast<pid_t>(peer.id()), SIGINT), 0);
    r = peer.finish(std::chrono::seconds(90));
    EXPECT_EQ(r.exitCode, -SIGINT) << r.out << r.err;
    // One step ran; the other waited for the slot until the end.
    EXPECT_NE(fs::exists(dir / "one.pid"), fs::exists(dir / "two.pid"));
    expectNothingLeft();
}

// Ctrl-C in a terminal signals KvPeer's whole process group; a supervisor may signal KvPeer
// alone. Either way the job of the long task is cancelled.
TEST_F(SlurmRun, StopDuringALongTaskLeavesNoJobInTheQueue) {
    SKIP_WITHOUT_CLUSTER();
    struct Case {
        const char* name;
        int signal;
        bool wholeGroup;
    };
    const Case cases[] = {
        {"SIGINT to KvPeer's process group", SIGINT, true},
        {"SIGTERM to KvPeer alone", SIGTERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "long.pid");
        // Names of this case's own, so that the other case's jobs do not count.
        const std::string quick = "quick" + std::to_string(c.signal);
        const std::string lng = "long" + std::to_string(c.signal);
        writeProfile({{id(quick), "--exit=0", "Ends at once"},
                      {id(lng), "--pid=long.pid --sleep=600000", "Runs for ten minutes"}});
        const fs::path out = dir / "kvpeer.out";
        bp::child peer(
            bp::exe = programPath("KvPeer").string(), bp::args = peerArgs({"--slurm"}),
            bp::start_dir = dir.path().string(), bp::std_in<bp::null, bp::std_out> out.string(),
            bp::extend::on_exec_setup = [](auto&) { ::setpgid(0, 0); });
        const pid_t peerPid = peer.id();
        ::setpgid(peerPid, peerPid);

        // The long task runs as a job: its pid file is written from inside it.
        ASSERT_TRUE(waitFor([&] { return contains(readFile(out), " " + id(quick) + " "); },
                            std::chrono::seconds(90)))
            << readFile(out);
        ASSERT_TRUE(waitFor(
            [&] { return fs::exists(dir / "long.pid") && !readFile(dir / "long.pid").empty(); },
            std::chrono::seconds(90)));
        ASSERT_EQ(queuedJobs(id(lng)), std::vector<std::string>{id(lng) + " RUNNING"});
        // Meanwhile the derived profile is in a folder of KvPeer's own that only its owner reads.
        const std::vector<fs::path> folders = tmp.runFolders();
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(fs::status(folders[0]).permissions(), fs::owner_all);
        EXPECT_TRUE(contains(readFile(folders[0] / "profile.xml"), "KvLaunch"));

        ASSERT_EQ(::kill(c.wholeGroup ? -peerPid : peerPid, c.signal), 0);
        int status = 0;
        ASSERT_TRUE(endStatus(peer, status));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
            << "ends by the signal it got; status " << status;
        expectNothingLeft();
    }
}

// A job still waiting in the queue when the run is stopped is withdrawn too.
TEST_F(SlurmRun, StopWhileAJobWaitsInTheQueueWithdrawsIt) {
    SKIP_WITHOUT_CLUSTER();
    writeProfile({{id("later"), "--out=never", "Not before an hour from now"}});
    const fs::path out = dir / "kvpeer.out";
    bp::child peer(
        bp::exe = programPath("KvPeer").string(), bp::args = peerArgs({"--slurm=--begin=now+3600"}),
        bp::start_dir = dir.path().string(), bp::std_in<bp::null, bp::std_out> out.string(),
        bp::extend::on_exec_setup = [](auto&) { ::setpgid(0, 0); });
    const pid_t peerPid = peer.id();
    ::setpgid(peerPid, peerPid);
    ASSERT_TRUE(
        waitFor([&] { return !queuedJobs(id("later")).empty(); }, std::chrono::seconds(90)));
    EXPECT_EQ(queuedJobs(id("later")), std::vector<std::string>{id("later") + " PENDING"});

    ASSERT_EQ(::kill(-peerPid, SIGINT), 0);
    int status = 0;
    ASSERT_TRUE(endStatus(peer, status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_FALSE(contains(readFile(dir / "out" / (id("later") + ".txt")), "never"));
    expectNothingLeft();
}

// The launcher of a task, found by the job name on its command line; 0 when there is none.
pid_t launcherOf(const std::string& jobName) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            cmdline = readFile(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;  // gone meanwhile
        }
        const std::string first = cmdline.substr(0, cmdline.find('\0'));
        if (fs::path(first).filename() == "KvLaunch" &&
            contains(cmdline, std::string("--job-name=") + jobName + '\0')) {
            return static_cast<pid_t>(std::stol(pid));
        }
    }
    return 0;
}

// A launcher killed outright (as when the runner's process group is killed) cannot cancel the
// step itself; its srun is told to by the system and does.
TEST_F(SlurmRun, LauncherKilledOutrightStillCancelsItsJob) {
    SKIP_WITHOUT_CLUSTER();
    writeProfile({{id("long"), "--pid=long.pid --sleep=600000", "Runs for ten minutes"}});
    StartedProgram peer(programPath("KvPeer"), peerArgs({"--slurm", "--json", "r.json"}),
                        dir.path());
    ASSERT_TRUE(
        waitFor([&] { return fs::exists(dir / "long.pid") && !readFile(dir / "long.pid").empty(); },
                std::chrono::seconds(90)));
    const pid_t launcher = launcherOf(id("long"));
    ASSERT_GT(launcher, 0);
    ASSERT_EQ(::kill(launcher, SIGKILL), 0);

    const ProcessResult r = peer.finish(std::chrono::seconds(90));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The launcher itself was killed: the runner reports that, as for a task of its own.
    const auto report = boost::json::parse(lines(readFile(dir / "r.json")).at(0)).as_object();
    EXPECT_EQ(report.at("id").as_string(), id("long"));
    EXPECT_EQ(report.at("exitCode").as_int64(), -SIGKILL);
    expectNothingLeft();
}

// KvPeer killed outright cannot clean up, but its runner is told to stop by the system, and the
// launchers cancel their steps.
TEST_F(SlurmRun, KvPeerKilledOutrightLeavesNoJobInTheQueue) {
    SKIP_WITHOUT_CLUSTER();
    writeProfile({{id("long"), "--pid=long.pid --sleep=600000", "Runs for ten minutes"}});
    bp::child peer(bp::exe = programPath("KvPeer").string(), bp::args = peerArgs({"--slurm"}),
                   bp::start_dir = dir.path().string(), bp::std_in<bp::null, bp::std_out> bp::null);
    ASSERT_TRUE(
        waitFor([&] { return fs::exists(dir / "long.pid") && !readFile(dir / "long.pid").empty(); },
                std::chrono::seconds(90)));
    ASSERT_EQ(queuedJobs(id("long")), std::vector<std::string>{id("long") + " RUNNING"});
    ASSERT_EQ(::kill(peer.id(), SIGKILL), 0);
    peer.wait();
    EXPECT_TRUE(waitFor([&] { return queuedJobs(prefix).empty(); }, std::chrono::seconds(90)))
        << "still queued: " << queuedJobs(prefix).front();
}

}  // namespace
}  // namespace kv::test
