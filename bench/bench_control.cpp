// Reports per second through the control handshake, and the CPU time each side spends per
// report. The peer (this process, through the peer library) and the runner side (TaskRunner's
// reportTask, in a child process of this same program) meet only through the segment.
//
//   bench_control [REPORTS [ROUNDS]]     default: 200000 reports, 3 rounds
//
// CPU time is the process's own, from std::clock (user and system time on POSIX).

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "peer/Peer.h"
#include "runner/TaskRunner.h"

namespace {

namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

std::string taskId(long i) { return "bench-task-" + std::to_string(i); }

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The runner side: reports `count` tasks, the last one with lastTask, and prints its own wall
// and CPU seconds for the peer to collect.
int runRunnerSide(const std::string& name, long count) {
    kv::TaskRunner runner(name.c_str());
    runner.runningTasks.push_back(std::make_unique<kv::Task>());
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        if (i + 1 == count) runner.runningTasks.clear();
        runner.reportTask(taskId(i), static_cast<std::int32_t>(i));
    }
    std::cout << secondsSince(start) << ' ' << cpuSeconds() - cpuStart << std::endl;
    return 0;
}

struct Round {
    double peerWall = 0, peerCpu = 0, runnerWall = 0, runnerCpu = 0;
};

Round runRound(long count, int round) {
    const std::string name = "kvbench-" + std::to_string(boost::this_process::get_id()) + "-" +
                             std::to_string(Clock::now().time_since_epoch().count()) + "-" +
                             std::to_string(round);
    kv::peer::PeerSegments peer(name);
    bp::ipstream fromRunner;
    bp::child runner(bp::exe = boost::dll::program_location().string(),
                     bp::args = {std::string("--runner"), name, std::to_string(count)},
                     bp::std_out > fromRunner);

    // The first report starts the clock, so the child's start-up is not counted.
    auto first = peer.takeReport(std::chrono::seconds(60));
    if (!first || first->taskId != taskId(0)) throw std::runtime_error("no first report");
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    for (long i = 1; i < count; ++i) {
        const auto report = peer.takeReport(std::chrono::seconds(60));
        if (!report) throw std::runtime_error("report " + std::to_string(i) + " did not come");
        if (report->taskId != taskId(i) || report->exitCode != i ||
            report->lastTask != (i + 1 == count)) {
            throw std::runtime_error("report " + std::to_string(i) + " is wrong");
        }
    }
    Round r;
    r.peerWall = secondsSince(start);
    r.peerCpu = cpuSeconds() - cpuStart;
    if (!(fromRunner >> r.runnerWall >> r.runnerCpu)) {
        throw std::runtime_error("the runner side printed no figures");
    }
    runner.wait();
    if (runner.exit_code() != 0) throw std::runtime_error("the runner side failed");
    return r;
}

int runPeerSide(long count, int rounds) {
    if (count < 2) throw std::invalid_argument("REPORTS must be at least 2");
    std::printf("control handshake: %ld reports per round, runner side in a child process\n",
                count);
    for (int round = 1; round <= rounds; ++round) {
        const Round r = runRound(count, round);
        const double timed = static_cast<double>(count - 1);
        std::printf(
            "round %d: %.0f reports/s | CPU per report: peer %.2f us, runner %.2f us | "
            "runner wall %.3f s\n",
            round, timed / r.peerWall, 1e6 * r.peerCpu / timed,
            1e6 * r.runnerCpu / static_cast<double>(count), r.runnerWall);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string first = argc > 1 ? argv[1] : "";
        if (first == "--runner" && argc == 4) return runRunnerSide(argv[2], std::stol(argv[3]));
        const long count = argc > 1 ? std::stol(argv[1]) : 200000;
        const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
        return runPeerSide(count, rounds);
    } catch (const std::exception& e) {
        std::cerr << "bench_control: " << e.what() << std::endl;
        return 1;
    }
}
