// A run of many trivial tasks with job slots against xargs on the same commands: TASKS tasks
// that run /bin/true, JOBS at a time, through `KvPeer -j JOBS` and through `xargs -P JOBS`, and
// for reference through KvPeer without -j (every task at once). Prints the median wall-clock
// time of REPEAT runs of each, side by side, and KvPeer's time as a multiple of xargs's. With
// BEFORE_KVPEER (an older build's KvPeer, which starts the runner beside it) that KvPeer runs
// with -j too, interleaved with the others, so that two builds compare in one run.
//
//   bench_jobs [TASKS [JOBS [REPEAT [BEFORE_KVPEER]]]]    default: 2000 tasks, 16 jobs, 3 runs

#include <algorithm>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

namespace bp = boost::process;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds one run of `exe` with `args` takes, its output discarded; throws when it fails.
double timedRun(const std::string& exe, const std::vector<std::string>& args, const fs::path& dir) {
    const Clock::time_point start = Clock::now();
    bp::child run(bp::exe = exe, bp::args = args, bp::start_dir = dir.string(),
                  bp::std_in<bp::null, bp::std_out> bp::null, bp::std_err > bp::null);
    run.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.exit_code() != 0) {
        throw std::runtime_error(exe + " failed with exit code " + std::to_string(run.exit_code()));
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        const std::size_t tasks = argc > 1 ? std::stoul(argv[1]) : 2000;
        const std::size_t jobs = argc > 2 ? std::stoul(argv[2]) : 16;
        const std::size_t repeat = argc > 3 ? std::stoul(argv[3]) : 3;
        const std::string before = argc > 4 ? fs::absolute(argv[4]).string() : std::string();
        const fs::path bin = boost::dll::program_location().parent_path();
        const fs::path dir = fs::temp_directory_path() / fs::unique_path("bench-jobs-%%%%%%%%");
        fs::create_directories(dir);

        // The same command for both: /bin/true N "task N".
        std::string profile =
            "<BuildSet><Environments><Environment><Tools><Tool Name=\"true\" Path=\"/bin/true\"/>"
            "</Tools></Environment></Environments>"
            "<Project StdoutFilenameSuffix=\"\" OutputDir=\".\" WorkingDir=\".\">";
        std::string commands;
        for (std::size_t i = 1; i <= tasks; ++i) {
            const std::string n = std::to_string(i);
            profile += "<Task Tool=\"true\" Params=\"" + n + "\" Caption=\"task " + n +
                       "\" Id=\"t" + n + "\"/>";
            commands += n + " \"task " + n + "\"\n";
        }
        profile += "</Project></BuildSet>";
        fs::ofstream(dir / "profile.xml") << profile;
        fs::ofstream(dir / "commands.txt") << commands;

        const std::string peer = (bin / "KvPeer").string();
        const std::string j = std::to_string(jobs);
        struct Way {
            std::string name;
            std::string exe;
            std::vector<std::string> args;
            std::vector<double> seconds;
        };
        std::vector<Way> ways = {
            {"xargs -P " + j,
             "/bin/sh",
             {"-c", "xargs -P " + j + " -L 1 /bin/true < commands.txt"},
             {}},
            {"KvPeer -j " + j,
             peer,
             {"-j", j, "--no-status", "--progress-every", "0", "profile.xml"},
             {}},
            {"KvPeer, all at once",
             peer,
             {"--no-status", "--progress-every", "0", "profile.xml"},
             {}},
        };
        if (!before.empty()) {
            ways.push_back({"KvPeer -j " + j + " (BEFORE)",
                            before,
                            {"-j", j, "--no-status", "--progress-every", "0", "profile.xml"},
                            {}});
        }
        // Interleaved, so that a change in the machine's load falls on every way alike.
        for (std::size_t r = 0; r < repeat; ++r) {
            for (auto& way : ways) way.seconds.push_back(timedRun(way.exe, way.args, dir));
        }
        std::printf("%zu trivial tasks (/bin/true), %zu at a time; median of %zu runs\n", tasks,
                    jobs, repeat);
        const double xargs = median(ways[0].seconds);
        for (const auto& way : ways) {
            const double seconds = median(way.seconds);
            std::printf("  %-22s %7.2f s  %5.2fx xargs\n", way.name.c_str(), seconds,
                        seconds / xargs);
        }
        if (!before.empty()) std::printf("    BEFORE: %s\n", before.c_str());
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_jobs: %s\n", e.what());
        return 1;
    }
    return 0;
}
