// A one-task run from start to exit: KvTaskRunner alone (no instance name), against the same run
// with a peer built on stock Boost (this program, with Boost's spin-based mutex and condition on
// the records' bytes), which takes the task's report, then puts its last text block and waits
// for the runner, which hands off to the KvTestWait.exe beside it in between. Prints the median
// wall times side by side and their ratio, for the runner beside this program or for each bin
// folder given (before and after builds in one run, the rounds interleaved). The same run with
// this project's peer library shows how much of the difference is the stock peer's: its
// notifications wake nobody, so the runner's waits see them only at their next look. The stock
// peer sleeps 5 ms between its looks, so whether it sees the report at once or up to 5 ms later
// varies from round to round: take 61 rounds or more.
//
//   bench_handoff [ROUNDS [BIN...]]   (default 61 rounds, the folder of this program)

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/spin/condition.hpp>
#include <boost/interprocess/sync/spin/mutex.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/start_dir.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "peer/Peer.h"
#include "relay/OutputRecord.h"
#include "runner/ControlRecord.h"
#include "segments/SegmentName.h"

namespace {

namespace bip = boost::interprocess;
namespace bp = boost::process;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using StockMutex = bip::ipcdetail::spin_mutex;
using StockCondition = bip::ipcdetail::spin_condition;

using kv::bench::median;
using kv::bench::ScratchDir;

static_assert(sizeof(StockMutex) == 4 && sizeof(StockCondition) == 12);

// One segment this program created, zero-filled (free mutex, idle conditions, empty slots),
// removed on every way out.
class Segment {
  public:
    Segment(std::string segmentName, std::size_t size) : name(std::move(segmentName)) {
        bip::shared_memory_object::remove(name.c_str());
        object = bip::shared_memory_object(bip::create_only, name.c_str(), bip::read_write);
        object.truncate(static_cast<bip::offset_t>(size));
        region = bip::mapped_region(object, bip::read_write);
        std::memset(region.get_address(), 0, size);
    }
    ~Segment() { bip::shared_memory_object::remove(name.c_str()); }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    template <class T>
    T& at(std::size_t offset) {
        return *reinterpret_cast<T*>(static_cast<char*>(region.get_address()) + offset);
    }

  private:
    std::string name;
    bip::shared_memory_object object;
    bip::mapped_region region;
};

// The peer's side of one run, in stock Boost's types: takes the one report, then puts the last
// block, as a peer that shows reports through the runner does. A polling peer first looks at the
// report's field until it is set, never sleeping, and only then waits on recordReady as the
// protocol has it (at once, the runner's notification being under way or done): what is left of
// its difference to the runner alone is the runner's own, without the stock waiter's sleeps of
// half a system tick, which put its look anywhere up to 5 ms after the report.
void playPeer(Segment& control, Segment& output, bool polling) {
    auto& controlMutex = control.at<StockMutex>(offsetof(kv::ControlRecord, mutex));
    auto& recordReady = control.at<StockCondition>(offsetof(kv::ControlRecord, recordReady));
    auto& recordTaken = control.at<StockCondition>(offsetof(kv::ControlRecord, recordTaken));
    char* taskId = &control.at<char>(offsetof(kv::ControlRecord, taskId));
    if (polling) {
        while (__atomic_load_n(taskId, __ATOMIC_ACQUIRE) == 0) sched_yield();
    }
    {
        bip::scoped_lock<StockMutex> lock(controlMutex);
        while (taskId[0] == 0) recordReady.wait(lock);
        taskId[0] = 0;
        recordTaken.notify_one();
    }
    auto& outputMutex = output.at<StockMutex>(offsetof(kv::OutputRecord, mutex));
    auto& blockReady = output.at<StockCondition>(offsetof(kv::OutputRecord, blockReady));
    bip::scoped_lock<StockMutex> lock(outputMutex);
    std::memcpy(&output.at<char>(offsetof(kv::OutputRecord, data)), "done\n", 5);
    output.at<std::uint8_t>(offsetof(kv::OutputRecord, finished)) = 1;
    output.at<std::uint64_t>(offsetof(kv::OutputRecord, length)) = 5;
    blockReady.notify_one();
}

// Milliseconds from the runner's start (with `args`) to its exit; `peer` plays the peer's part
// meanwhile. Throws when the runner did not end with exit code 0.
template <class Peer>
double timeRun(const fs::path& runner, const std::vector<std::string>& args, const fs::path& dir,
               Peer peer) {
    const auto start = Clock::now();
    bp::child child(bp::exe = runner.string(), bp::args = args, bp::start_dir = dir.string(),
                    bp::std_out > bp::null, bp::std_in < bp::null);
    peer();
    child.wait();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (child.exit_code() != 0) {
        throw std::runtime_error("KvTaskRunner ended with " + std::to_string(child.exit_code()));
    }
    return ms;
}

double runAlone(const fs::path& runner, const fs::path& profile, const fs::path& dir) {
    return timeRun(runner, {profile.string()}, dir, [] {});
}

double runWithPeer(const fs::path& runner, const fs::path& profile, const fs::path& dir,
                   const std::string& instance, bool polling) {
    Segment control(kv::segmentName(instance, kv::kControlSegmentSuffix),
                    sizeof(kv::ControlRecord));
    Segment output(kv::segmentName(instance, kv::kOutputSegmentSuffix), sizeof(kv::OutputRecord));
    return timeRun(runner, {profile.string(), instance}, dir,
                   [&] { playPeer(control, output, polling); });
}

// The same run with this project's peer library, whose notifications wake this side's sleepers:
// what is left of the difference when no wait depends on a notifier that wakes nobody.
double runWithOwnPeer(const fs::path& runner, const fs::path& profile, const fs::path& dir,
                      const std::string& instance) {
    kv::peer::PeerSegments peer(instance);
    return timeRun(runner, {profile.string(), instance}, dir, [&] {
        if (!peer.takeReport(std::chrono::seconds(60))) throw std::runtime_error("no report came");
        if (peer.putText("done\n", true, std::chrono::seconds(60)) !=
            kv::peer::PutResult::delivered) {
            throw std::runtime_error("the last block was not put");
        }
    });
}

int benchMain(int rounds, std::vector<fs::path> bins) {
    if (bins.empty()) bins.push_back(fs::path(boost::dll::program_location()).parent_path());
    const fs::path tool = bp::search_path("true");
    if (tool.empty()) throw std::runtime_error("true is not on PATH");
    for (const fs::path& bin : bins) {
        for (const char* file : {"KvTaskRunner", "KvTestWait.exe"}) {
            if (!fs::exists(bin / file)) throw std::runtime_error("no " + (bin / file).string());
        }
    }
    ScratchDir scratch;
    const fs::path profile = scratch.path / "KvProfile.xml";
    kv::bench::writeTrivialProfile(profile, tool, 1);
    std::vector<std::vector<double>> alone(bins.size()), withPeer(bins.size()),
        withPollingPeer(bins.size()), withOwnPeer(bins.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t b = 0; b < bins.size(); ++b) {
            const fs::path runner = bins[b] / "KvTaskRunner";
            const std::string instance = "kvbench-handoff-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(round) + "-" + std::to_string(b);
            alone[b].push_back(runAlone(runner, profile, scratch.path));
            withPeer[b].push_back(
                runWithPeer(runner, profile, scratch.path, instance + "-s", false));
            withPollingPeer[b].push_back(
                runWithPeer(runner, profile, scratch.path, instance + "-p", true));
            withOwnPeer[b].push_back(
                runWithOwnPeer(runner, profile, scratch.path, instance + "-o"));
        }
    }
    std::printf("one task (%s), %d rounds, median wall times from start to exit\n",
                tool.string().c_str(), rounds);
    std::printf("%-8s %9s %12s %7s %13s %7s %12s %7s  %s\n", "", "alone ms", "stock peer", "ratio",
                "stock polling", "ratio", "own peer", "ratio", "bin");
    for (std::size_t b = 0; b < bins.size(); ++b) {
        const double a = median(alone[b]);
        const double p = median(withPeer[b]);
        const double q = median(withPollingPeer[b]);
        const double o = median(withOwnPeer[b]);
        std::printf("build %-2zu %9.1f %12.1f %7.3f %13.1f %7.3f %12.1f %7.3f  %s\n", b + 1, a, p,
                    p / a, q, q / a, o, o / a, bins[b].string().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 61;
        std::vector<fs::path> bins;
        for (int i = 2; i < argc; ++i) bins.push_back(fs::absolute(argv[i]));
        return benchMain(rounds, bins);
    } catch (const std::exception& e) {
        std::cerr << "bench_handoff: " << e.what() << std::endl;
        return 1;
    }
}
