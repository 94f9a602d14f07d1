// Latency of a one-task run, end to end: the runner alone (no instance), the same run driven by
// a minimal peer on the peer library (this process: create the segments, start the runner, take
// the report, send the last block, wait for the runner), and the same run through KvPeer; with a
// second KvPeer (an older build) its figure too, in the same rounds. Prints the medians side by
// side and how much KvPeer adds to the minimal peer.
//
//   bench_peer [ROUNDS [OTHER_KVPEER]]   (default 15 rounds)

#include <algorithm>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "peer/Peer.h"

namespace {

namespace bp = boost::process;
namespace fs = boost::filesystem;
using kv::bench::median;
using Clock = std::chrono::steady_clock;

fs::path besideSelf(const std::string& name) {
    return boost::dll::program_location().parent_path() / name;
}

int counter = 0;
std::string freshInstance() {
    return "kvbench-peer-" + std::to_string(boost::this_process::get_id()) + "-" +
           std::to_string(++counter);
}

double timed(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void runProgram(const fs::path& program, const std::vector<std::string>& args,
                const fs::path& dir) {
    bp::child child(bp::exe = program.string(), bp::args = args, bp::start_dir = dir.string(),
                    bp::std_out > bp::null, bp::std_err > bp::null, bp::std_in < bp::null);
    child.wait();
}

// The minimal peer: what every peer must do, and nothing else.
void minimalPeer(const fs::path& runner, const fs::path& dir) {
    const std::string instance = freshInstance();
    kv::peer::PeerSegments segments(instance);
    bp::child child(bp::exe = runner.string(), bp::args = {"KvProfile.xml", instance},
                    bp::start_dir = dir.string(), bp::std_out > bp::null, bp::std_err > bp::null,
                    bp::std_in < bp::null);
    for (;;) {
        const auto report = segments.takeReport(std::chrono::milliseconds(1000));
        if (report && report->lastTask) break;
        if (!child.running()) throw std::runtime_error("the runner ended before its report");
    }
    if (segments.putText("done\n", true, std::chrono::seconds(10)) !=
        kv::peer::PutResult::delivered) {
        throw std::runtime_error("the last block was not taken");
    }
    child.wait();
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        const int rounds = argc > 1 ? std::stoi(argv[1]) : 15;
        const fs::path other = argc > 2 ? fs::absolute(argv[2]) : fs::path();
        const fs::path runner = besideSelf("KvTaskRunner");
        const fs::path kvpeer = besideSelf("KvPeer");
        kv::bench::ScratchDir dir;
        kv::bench::writeTrivialProfile(dir.path / "KvProfile.xml", "/bin/true", 1);
        std::vector<double> alone, minimal, ours, theirs;
        for (int i = 0; i < rounds; ++i) {
            alone.push_back(timed([&] { runProgram(runner, {"KvProfile.xml"}, dir.path); }));
            minimal.push_back(timed([&] { minimalPeer(runner, dir.path); }));
            ours.push_back(timed([&] {
                runProgram(kvpeer, {"--instance", freshInstance(), "KvProfile.xml"}, dir.path);
            }));
            if (!other.empty()) {
                theirs.push_back(timed([&] {
                    runProgram(other,
                               {"--instance", freshInstance(), "--runner", runner.string(),
                                "KvProfile.xml"},
                               dir.path);
                }));
            }
        }
        std::printf("one-task run, median of %d rounds (ms)\n", rounds);
        std::printf("  runner alone              %8.1f\n", median(alone));
        std::printf("  minimal peer (peer lib)   %8.1f\n", median(minimal));
        std::printf("  KvPeer (this build)       %8.1f   +%.1f over the minimal peer\n",
                    median(ours), median(ours) - median(minimal));
        if (!other.empty()) {
            std::printf(
                "  KvPeer (OTHER_KVPEER)     %8.1f   +%.1f over the minimal peer\n"
                "    OTHER_KVPEER: %s\n",
                median(theirs), median(theirs) - median(minimal), other.string().c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_peer: " << e.what() << "\n";
        return 1;
    }
}
