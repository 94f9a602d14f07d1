// Throughput of the output segment: this process, as the peer (through the peer library), puts
// MEGABYTES of text while KvTaskRunner relays it to a file or the null device; beside it `cat`
// moves the same bytes through a pipe. Then the runner's CPU use while it idles IDLE seconds
// with the peer attached and nothing to relay.
//
//   bench_relay [MEGABYTES [IDLE [TARGET]]]    default: 200 MB, 10 s, /dev/null
//
// CPU time is the children's user and system time (getrusage), so the runner's figure covers
// the runner and the wait tool it starts; a baseline run with nothing to relay is subtracted.
// Last, KvPeer and the runner together over a task that sleeps IDLE seconds.

#include <sys/resource.h>

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/start_dir.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "peer/Peer.h"

namespace {

namespace bp = boost::process;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using kv::peer::PeerSegments;
using kv::peer::PutResult;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr std::size_t kMegabyte = 1 << 20;

double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A megabyte of printable text in lines, so that a file target holds something readable.
std::string chunk() {
    std::string text;
    text.reserve(kMegabyte);
    for (unsigned i = 0; text.size() < kMegabyte; ++i) {
        text +=
            "relayed line " + std::to_string(i) + " .........................................\n";
    }
    text.resize(kMegabyte);
    return text;
}

std::string instanceName(const char* tag) {
    return std::string("kvbench-relay-") + tag + "-" +
           std::to_string(boost::this_process::get_id()) + "-" +
           std::to_string(Clock::now().time_since_epoch().count());
}

struct Run {
    double wall = 0;
    double cpu = 0;
};

// A temporary directory with the profiles, removed at the end.
class Workspace {
  public:
    Workspace() : dir(fs::temp_directory_path() / fs::unique_path("kvbench-%%%%-%%%%")) {
        fs::create_directories(dir);
        write("empty.xml",
              "<BuildSet><Environments><Environment><Tools/></Environment></Environments>"
              "<Project WorkingDir=\".\"/></BuildSet>");
    }
    ~Workspace() {
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }
    void write(const std::string& name, const std::string& text) const {
        fs::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
        f << text;
    }
    fs::path dir;
};

fs::path runnerPath() { return boost::dll::program_location().parent_path() / "KvTaskRunner"; }

// Starts KvTaskRunner with `profile`, lets `peerWork` act as the peer, and waits for the
// runner's end. The clock runs from the runner's start to its end.
template <class PeerWork>
Run runRunner(const Workspace& ws, const std::string& profile, const std::string& target,
              const char* tag, PeerWork peerWork) {
    PeerSegments peer(instanceName(tag));
    const double cpuBefore = childCpuSeconds();
    const auto start = Clock::now();
    bp::child runner(bp::exe = runnerPath().string(),
                     bp::args = {(ws.dir / profile).string(), peer.instanceName()},
                     bp::start_dir = ws.dir.string(), bp::std_out > target, bp::std_in < bp::null);
    peerWork(peer);
    runner.wait();
    Run r{secondsSince(start), childCpuSeconds() - cpuBefore};
    if (runner.exit_code() != 0) {
        throw std::runtime_error("KvTaskRunner ended with " + std::to_string(runner.exit_code()));
    }
    return r;
}

// Runs KvPeer (beside this program) on `profile` to its end, its output discarded.
Run runKvPeer(const Workspace& ws, const std::string& profile) {
    const double cpuBefore = childCpuSeconds();
    const auto start = Clock::now();
    bp::child peer(bp::exe = (runnerPath().parent_path() / "KvPeer").string(),
                   bp::args = {std::string("--no-status"), (ws.dir / profile).string()},
                   bp::start_dir = ws.dir.string(), bp::std_out > bp::null, bp::std_in < bp::null);
    peer.wait();
    Run r{secondsSince(start), childCpuSeconds() - cpuBefore};
    if (peer.exit_code() != 0) {
        throw std::runtime_error("KvPeer ended with " + std::to_string(peer.exit_code()));
    }
    return r;
}

Run relayThroughRunner(const Workspace& ws, std::size_t megabytes, const std::string& target) {
    const std::string text = chunk();
    return runRunner(ws, "empty.xml", target, "bulk", [&](PeerSegments& peer) {
        for (std::size_t i = 0; i < megabytes; ++i) {
            if (peer.putText(text, i + 1 == megabytes, kLimit) != PutResult::delivered) {
                throw std::runtime_error("the runner stopped taking text");
            }
        }
    });
}

Run catThroughPipe(std::size_t megabytes, const std::string& target) {
    const std::string text = chunk();
    const double cpuBefore = childCpuSeconds();
    const auto start = Clock::now();
    bp::opstream toCat;
    bp::child cat(bp::search_path("cat"), bp::std_in<toCat, bp::std_out> target);
    for (std::size_t i = 0; i < megabytes; ++i)
        toCat.write(text.data(), static_cast<std::streamsize>(text.size()));
    toCat.flush();
    toCat.pipe().close();
    cat.wait();
    return Run{secondsSince(start), childCpuSeconds() - cpuBefore};
}

int bench(std::size_t megabytes, int idleSeconds, const std::string& target) {
    Workspace ws;
    const double mb = static_cast<double>(megabytes);

    // Start-up, an empty run and the hand-off, with one byte to relay: subtracted below.
    const Run baseline = runRunner(ws, "empty.xml", "/dev/null", "base",
                                   [](PeerSegments& peer) { peer.putText("x", true, kLimit); });
    std::printf("baseline run (nothing to relay): %.3f s wall, %.4f s CPU\n", baseline.wall,
                baseline.cpu);

    const Run relay = relayThroughRunner(ws, megabytes, target);
    const Run cat = catThroughPipe(megabytes, target);
    std::printf("%zu MB to %s\n", megabytes, target.c_str());
    std::printf("  KvTaskRunner relay: %8.1f MB/s  (%.3f s), runner CPU %.4f s per MB\n",
                mb / relay.wall, relay.wall, (relay.cpu - baseline.cpu) / mb);
    std::printf("  cat through a pipe: %8.1f MB/s  (%.3f s), cat CPU %.4f s per MB\n",
                mb / cat.wall, cat.wall, cat.cpu / mb);

    // A profile of one task that sleeps `seconds`.
    const std::string sh = bp::search_path("sh").string();
    const auto writeSleepProfile = [&](const char* name, int seconds, const char* id) {
        ws.write(name, "<BuildSet><Environments><Environment><Tools><Tool Name=\"sh\" Path=\"" +
                           sh +
                           "\"/></Tools></Environment></Environments><Project WorkingDir=\".\">"
                           "<Task Tool=\"sh\" Params=\"-c &quot;sleep " +
                           std::to_string(seconds) + "&quot;\" Caption=\"idle\" Id=\"" + id +
                           "\"/></Project></BuildSet>");
    };

    // Idle, twice: with an empty profile the runner sits in the relay's join; with one task
    // that sleeps the run loop polls as well. The last block comes only after IDLE seconds. The
    // task's run has a run with a task that ends at once subtracted instead of the empty one,
    // so that starting the task (the shell and its command) does not count as idling.
    writeSleepProfile("idle.xml", idleSeconds, "");
    writeSleepProfile("task-base.xml", 0, "");
    const Run taskBaseline = runRunner(ws, "task-base.xml", "/dev/null", "tbase",
                                       [](PeerSegments& peer) { peer.putText("x", true, kLimit); });
    for (const char* profile : {"empty.xml", "idle.xml"}) {
        const bool empty = profile == std::string("empty.xml");
        const Run idle = runRunner(ws, profile, "/dev/null", "idle", [&](PeerSegments& peer) {
            std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
            peer.putText("x", true, kLimit);
        });
        const Run& base = empty ? baseline : taskBaseline;
        const double idleCpu = idle.cpu - base.cpu;
        std::printf(
            "idle %d s with a peer attached, %s: runner CPU %.4f s = %.2f%% of one core\n",
            idleSeconds,
            empty ? "waiting in join (relay alone)" : "one task running (run loop and relay)",
            idleCpu, 100.0 * idleCpu / (idle.wall - base.wall));
    }

    // KvPeer and the runner together, KvPeer as a person would start it, over one task that
    // sleeps IDLE seconds; a run with a task that ends at once is subtracted.
    writeSleepProfile("peer-base.xml", 0, "idle");
    writeSleepProfile("peer-idle.xml", idleSeconds, "idle");
    const Run peerBase = runKvPeer(ws, "peer-base.xml");
    const Run peerIdle = runKvPeer(ws, "peer-idle.xml");
    const double peerCpu = peerIdle.cpu - peerBase.cpu;
    std::printf("KvPeer plus runner over a %d s idle task: CPU %.4f s = %.2f%% of one core\n",
                idleSeconds, peerCpu, 100.0 * peerCpu / (peerIdle.wall - peerBase.wall));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
        const int idleSeconds = argc > 2 ? std::stoi(argv[2]) : 10;
        const std::string target = argc > 3 ? argv[3] : "/dev/null";
        if (megabytes == 0) throw std::invalid_argument("MEGABYTES must be at least 1");
        return bench(megabytes, idleSeconds, target);
    } catch (const std::exception& e) {
        std::cerr << "bench_relay: " << e.what() << std::endl;
        return 1;
    }
}
