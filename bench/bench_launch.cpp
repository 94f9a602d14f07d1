// Launch overhead: profiles of 1, 100 and 2,000 trivial tasks through KvTaskRunner, against the
// same number of processes started all at once by `xargs -P`. Prints the whole-process wall
// times (median of several rounds) and their ratio side by side.
//
//   bench_launch [ROUNDS]   (default 5)

#include <algorithm>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/start_dir.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

using kv::bench::median;
using kv::bench::ScratchDir;
using kv::bench::writeTrivialProfile;

namespace bp = boost::process;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// Reuses this program's own extension: bench_launch.exe looks for KvTaskRunner.exe beside it, a
// bench without an extension for plain KvTaskRunner.
fs::path runnerPath() {
    const fs::path self = boost::dll::program_location();
    return self.parent_path() / ("KvTaskRunner" + self.extension().string());
}

// One word per line, so that xargs with -n 1 starts one process for each: tasks = 3 writes t0, t1
// and t2. The explicit flush brings a write error to light here; the stream's destructor would
// swallow it.
void writeArgumentList(const fs::path& file, int tasks) {
    fs::ofstream out(file, std::ios::trunc);
    for (int i = 0; i < tasks; ++i) out << "t" << i << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// `start` must return a running bp::child. The clock starts before that call, so process creation
// counts as well as the wait. A non-zero exit throws, which keeps a failed run's time out of the
// medians.
template <typename Start>
double timeMilliseconds(Start start, const char* what) {
    const auto begin = Clock::now();
    bp::child child = start();
    child.wait();
    const auto end = Clock::now();
    if (child.exit_code() != 0) {
        throw std::runtime_error(std::string(what) + " ended with " +
                                 std::to_string(child.exit_code()));
    }
    return std::chrono::duration<double, std::milli>(end - begin).count();
}

int benchMain(int rounds) {
    const fs::path runner = runnerPath();
    const fs::path xargs = bp::search_path("xargs");
    const fs::path tool = bp::search_path("true");
    if (!fs::exists(runner)) throw std::runtime_error("no runner at " + runner.string());
    if (xargs.empty() || tool.empty()) throw std::runtime_error("xargs or true not on PATH");

    // Outlives every child started below, since each is waited for inside the loop, and removes
    // the files on an exception too.
    ScratchDir scratch;
    std::printf("trivial task: %s, %d rounds, median wall times\n", tool.string().c_str(), rounds);
    std::printf("%8s %16s %16s %8s %14s\n", "tasks", "KvTaskRunner ms", "xargs -P ms", "ratio",
                "difference ms");
    for (const int tasks : {1, 100, 2000}) {
        const fs::path profile = scratch.path / ("profile-" + std::to_string(tasks) + ".xml");
        const fs::path list = scratch.path / ("list-" + std::to_string(tasks) + ".txt");
        writeTrivialProfile(profile, tool, tasks);
        writeArgumentList(list, tasks);

        std::vector<double> runnerTimes;
        std::vector<double> xargsTimes;
        // The two launchers take turns within a round, so a slow change in machine load affects
        // both series alike.
        for (int round = 0; round < rounds; ++round) {
            runnerTimes.push_back(timeMilliseconds(
                [&] {
                    // Only the profile is passed: without an instance name the runner does no
                    // hand-off, and the time covers the tasks alone.
                    return bp::child(bp::exe = runner.string(), bp::args = {profile.string()},
                                     bp::start_dir = scratch.path.string(), bp::std_out > bp::null,
                                     bp::std_in < bp::null);
                },
                "KvTaskRunner"));
            xargsTimes.push_back(timeMilliseconds(
                [&] {
                    // -P equals the task count, so xargs need not hold back a start until another
                    // process ends.
                    return bp::child(
                        bp::exe = xargs.string(),
                        bp::args = {"-P", std::to_string(tasks), "-n", "1", tool.string()},
                        bp::start_dir = scratch.path.string(),
                        bp::std_in<list.string(), bp::std_out> bp::null);
                },
                "xargs"));
        }
        // A ratio above 1 means the runner was slower: medians of 30 and 20 ms print 1.50 and
        // 10.0.
        const double r = median(runnerTimes);
        const double x = median(xargsTimes);
        std::printf("%8d %16.1f %16.1f %8.2f %14.1f\n", tasks, r, x, r / x, r - x);
        // Shows each row before the next, larger size starts, even when the output is piped.
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // At least one round, because median reads outside an empty vector. Text that is no number
        // makes stoi throw, which ends in exit code 1.
        const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 5;
        return benchMain(rounds);
    } catch (const std::exception& e) {
        std::cerr << "bench_launch: " << e.what() << std::endl;
        return 1;
    }
}
