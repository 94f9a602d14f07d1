// What a runner costs while a peer's words keep it waiting (a garbage lock word, a command that
// nobody posts or takes, a lock held by a peer that is gone), and whether SIGTERM still ends it:
// the share of one processor that the runner's process uses over a few seconds of being stuck,
// for each runner given, side by side. The same for KvPeer, whose run's words a third process
// (this one) spoils once the run is under way, each KvPeer with its runner beside it.
//
//   bench_stuck [--seconds S] [--kvpeer KVPEER]... RUNNER...
//       RUNNER: a KvTaskRunner with KvTestWait.exe beside it
//
// CPU time is the process's user and system time from /proc (all of its threads). One that
// SIGTERM does not end within 5 s is killed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstddef>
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
#include "segments/SegmentName.h"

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

// The words that keep KvPeer waiting once its task's report comes: a word at `offset` of the
// control record, or of the output record.
struct PeerState {
    const char* name;
    bool output;
    std::size_t offset;
    std::uint32_t value;
};

const PeerState kPeerStates[] = {
    {"control lock word 0xDEADBEEF", false,
     offsetof(kv::ControlRecord, mutex) + SharedSyncLayout::mutexWord, 0xDEADBEEF},
    {"control lock held, holder gone", false,
     offsetof(kv::ControlRecord, mutex) + SharedSyncLayout::mutexWord, 1},
    {"recordTaken entry lock 0xDEADBEEF", false,
     offsetof(kv::ControlRecord, recordTaken) + SharedSyncLayout::conditionEnter, 0xDEADBEEF},
    {"recordTaken command 9", false,
     offsetof(kv::ControlRecord, recordTaken) + SharedSyncLayout::conditionCommand, 9},
    {"output lock word 0xDEADBEEF", true,
     offsetof(kv::OutputRecord, mutex) + SharedSyncLayout::mutexWord, 0xDEADBEEF},
    {"blockReady entry lock 0xDEADBEEF", true,
     offsetof(kv::OutputRecord, blockReady) + SharedSyncLayout::conditionEnter, 0xDEADBEEF},
    {"blockReady command 7", true,
     offsetof(kv::OutputRecord, blockReady) + SharedSyncLayout::conditionCommand, 7},
};

// The records of a run that KvPeer created, mapped as a third process maps them.
template <class Record>
struct Mapped {
    explicit Mapped(const std::string& name)
        : segment(boost::interprocess::open_only, name.c_str(), boost::interprocess::read_write),
          region(segment, boost::interprocess::read_write) {}
    Record& record() { return *static_cast<Record*>(region.get_address()); }
    boost::interprocess::shared_memory_object segment;
    boost::interprocess::mapped_region region;
};

template <class Ready>
bool waitUntil(Ready&& ready, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Figure measurePeer(const fs::path& kvpeer, const PeerState& state, double seconds, int round) {
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(round);
    const fs::path dir = fs::temp_directory_path() / ("kvbench-stuck-peer-" + tag);
    fs::create_directories(dir);
    {
        fs::ofstream(dir / "gate.sh") << "while [ ! -e gate ]; do sleep 0.01; done; exit 3\n";
        fs::ofstream(dir / "long.sh") << "exec sleep 600\n";
        fs::ofstream profile(dir / "KvProfile.xml");
        profile << "<BuildSet><Environments><Environment><Tools>"
                << "<Tool Name=\"sh\" Path=\"/bin/sh\"/></Tools></Environment></Environments>"
                << "<Project StdoutFilenameSuffix=\".txt\" OutputDir=\".\" WorkingDir=\".\">"
                << "<Task Tool=\"sh\" Params=\"gate.sh\" Caption=\"c\" Id=\"t\"/>"
                << "<Task Tool=\"sh\" Params=\"long.sh\" Caption=\"c\" Id=\"u\"/>"
                << "</Project></BuildSet>\n";
    }
    const std::string instance = "kvbench-stuck-peer-" + tag;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(kvpeer.c_str(), kvpeer.c_str(), "--instance", instance.c_str(), "--grace", "1",
                "KvProfile.xml", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Figure f;
    const std::string control = kv::segmentName(instance, kv::kControlSegmentSuffix);
    const std::string output = kv::segmentName(instance, kv::kOutputSegmentSuffix);
    if (waitUntil(
            [&] { return fs::exists("/dev/shm/" + output) && fs::exists("/dev/shm/" + control); },
            std::chrono::seconds(10))) {
        Mapped<kv::ControlRecord> c(control);
        Mapped<kv::OutputRecord> o(output);
        if (state.output) {
            put(&o.record(), state.offset, state.value);
        } else {
            put(&c.record(), state.offset, state.value);
        }
        fs::ofstream(dir / "gate");
        waitUntil([&] { return __atomic_load_n(&c.record().exitCode, __ATOMIC_SEQ_CST) == 3; },
                  std::chrono::seconds(10));
        // KvPeer is stuck by then: the runner has posted the report, and KvPeer puts its line
        // right after taking it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpuStart = cpuSeconds(pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        f.share = (cpuSeconds(pid) - cpuStart) /
                  std::chrono::duration<double>(Clock::now() - start).count();
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    if (waitEnd(pid, std::chrono::seconds(5), status)) {
        f.endedBySignal = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    } else {
        // Its runner hears of its death and ends the run.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    for (const std::string& name : {control, output}) {
        boost::interprocess::shared_memory_object::remove(name.c_str());
    }
    fs::remove_all(dir);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        double seconds = 5;
        std::vector<fs::path> runners;
        std::vector<fs::path> kvpeers;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
                seconds = std::stod(argv[++i]);
            } else if (std::strcmp(argv[i], "--kvpeer") == 0 && i + 1 < argc) {
                kvpeers.push_back(fs::absolute(argv[++i]));
            } else {
                runners.push_back(fs::absolute(argv[i]));
            }
        }
        if (runners.empty() && kvpeers.empty()) {
            std::cerr << "usage: bench_stuck [--seconds S] [--kvpeer KVPEER]... RUNNER..."
                      << std::endl;
            return 2;
        }
        int round = 0;
        std::printf("CPU over %.1f s (share of one processor), and whether SIGTERM ends it\n",
                    seconds);
        if (!runners.empty()) std::printf("a runner kept waiting by a peer's words\n");
        for (std::size_t r = 0; r < runners.size(); ++r) {
            std::printf("  runner %zu: %s\n", r + 1, runners[r].string().c_str());
        }
        for (const State& state : kStates) {
            if (runners.empty()) break;
            std::printf("  %-34s", state.name);
            for (const fs::path& runner : runners) {
                const Figure f = measure(runner, state, seconds, ++round);
                std::fflush(stdout);
                std::printf("  %6.2f %% %-14s", 100 * f.share,
                            f.endedBySignal ? "SIGTERM ends" : "SIGTERM fails");
            }
            std::printf("\n");
        }
        if (kvpeers.empty()) return 0;
        std::printf("a KvPeer kept waiting by a third process's words in its run's records\n");
        for (std::size_t p = 0; p < kvpeers.size(); ++p) {
            std::printf("  KvPeer %zu: %s\n", p + 1, kvpeers[p].string().c_str());
        }
        for (const PeerState& state : kPeerStates) {
            std::printf("  %-34s", state.name);
            for (const fs::path& kvpeer : kvpeers) {
                const Figure f = measurePeer(kvpeer, state, seconds, ++round);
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
