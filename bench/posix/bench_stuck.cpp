// What a runner costs while a peer's words keep it waiting (a garbage lock word, a command that
// nobody posts or takes, a lock held by a peer that is gone), and whether SIGTERM still ends it:
// the share of one processor that the runner's process uses over a few seconds of being stuck,
// for each runner given, side by side.
//
//   bench_stuck [--seconds S] RUNNER...    RUNNER: a KvTaskRunner with KvTestWait.exe beside it
//
// CPU time is the runner's user and system time from /proc (all of its threads). A runner that
// SIGTERM does not end within 5 s is killed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/Peer.h"

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using kv::SharedSyncLayout;

void put(void* object, std::size_t offset, std::uint32_t value) {
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(static_cast<char*>(object) + offset), value,
                     __ATOMIC_SEQ_CST);
}

struct State {
    const char* name;
    bool withTask;  // stuck in the report of a task, else in the wait for the last block
    std::function<void(kv::ControlRecord&, kv::OutputRecord&)> spoil;
};

const State kStates[] = {
    {"control lock word 0xDEADBEEF", true,
     [](kv::ControlRecord& r, kv::OutputRecord&) {
         put(&r.mutex, SharedSyncLayout::mutexWord, 0xDEADBEEF);
     }},
    {"control lock held, holder gone", true,
     [](kv::ControlRecord& r, kv::OutputRecord&) {
         put(&r.mutex, SharedSyncLayout::mutexWord, 1);
     }},
    {"recordReady command 7, 1 waiter", true,
     [](kv::ControlRecord& r, kv::OutputRecord&) {
         put(&r.recordReady, SharedSyncLayout::conditionCommand, 7);
         put(&r.recordReady, SharedSyncLayout::conditionWaiters, 1);
     }},
    {"recordTaken command 9", true,
     [](kv::ControlRecord& r, kv::OutputRecord&) {
         put(&r.recordTaken, SharedSyncLayout::conditionCommand, 9);
     }},
    {"blockReady command 7", false,
     [](kv::ControlRecord&, kv::OutputRecord& r) {
         put(&r.blockReady, SharedSyncLayout::conditionCommand, 7);
     }},
    {"output lock held, holder gone", false,
     [](kv::ControlRecord&, kv::OutputRecord& r) {
         put(&r.mutex, SharedSyncLayout::mutexWord, 1);
     }},
};

// User plus system time of process `pid`, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool waitEnd(pid_t pid, std::chrono::seconds limit, int& status) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Figure {
    double share = 0;  // of one processor
    bool endedBySignal = false;
};

Figure measure(const fs::path& runner, const State& state, double seconds, int round) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("kvbench-stuck-" + std::to_string(::getpid()) + "-" + std::to_string(round));
    fs::create_directories(dir);
    {
        fs::ofstream profile(dir / "KvProfile.xml");
        profile << "<BuildSet><Environments><Environment><Tools>"
                << "<Tool Name=\"true\" Path=\"/bin/true\"/></Tools></Environment></Environments>"
                << "<Project StdoutFilenameSuffix=\"\" OutputDir=\".\" WorkingDir=\".\">";
        if (state.withTask) profile << "<Task Tool=\"true\" Params=\"\" Caption=\"c\" Id=\"t\"/>";
        profile << "</Project></BuildSet>\n";
    }
    const std::string instance =
        "kvbench-stuck-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    kv::peer::PeerSegments peer(instance);
    state.spoil(peer.control(), peer.output());
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::freopen("/dev/null", "w", stdout);
        ::execl(runner.c_str(), runner.c_str(), "KvProfile.xml", instance.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stuck by then: the task ends at once, the run loop looks after 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpuStart = cpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Figure f;
    f.share =
        (cpuSeconds(pid) - cpuStart) / std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(pid, SIGTERM);
    int status = 0;
    if (waitEnd(pid, std::chrono::seconds(5), status)) {
        f.endedBySignal = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    fs::remove_all(dir);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        double seconds = 5;
        std::vector<fs::path> runners;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
                seconds = std::stod(argv[++i]);
            } else {
                runners.push_back(fs::absolute(argv[i]));
            }
        }
        if (runners.empty()) {
            std::cerr << "usage: bench_stuck [--seconds S] RUNNER..." << std::endl;
            return 2;
        }
        std::printf(
            "a runner kept waiting by a peer's words: CPU over %.1f s (share of one "
            "processor), and whether SIGTERM ends it\n",
            seconds);
        for (std::size_t r = 0; r < runners.size(); ++r) {
            std::printf("  runner %zu: %s\n", r + 1, runners[r].string().c_str());
        }
        int round = 0;
        for (const State& state : kStates) {
            std::printf("  %-34s", state.name);
            for (const fs::path& runner : runners) {
                const Figure f = measure(runner, state, seconds, ++round);
                std::fflush(stdout);
                std::printf("  %6.2f %% %-14s", 100 * f.share,
                            f.endedBySignal ? "SIGTERM ends" : "SIGTERM fails");
            }
            std::printf("\n");
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_stuck: " << e.what() << std::endl;
        return 1;
    }
}
