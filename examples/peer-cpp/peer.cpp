// kv_peer_cpp: a small peer built on the installed peer library. It runs a profile through the
// installed runner, prints every report as it is taken, and once the report marked lastTask has
// come it sends a summary line as the last block of text, which the runner prints.
//
//   kv_peer_cpp PROFILE
//
// Exit code: the runner's, or 125 when the run cannot be set up. Because it sends its last block
// on lastTask, it suits profiles whose every task has an Id (docs/protocol.md, 3.3).

#include "peer/Peer.h"

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>

namespace bp = boost::process;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kv_peer_cpp PROFILE\n";
        return 2;
    }
    try {
        const std::string instance = "kv_peer_cpp-" + std::to_string(boost::this_process::get_id());
        kv::peer::PeerSegments segments(instance);
        bp::child runner(bp::exe = KV_PEER_CPP_RUNNER, bp::args = {std::string(argv[1]), instance},
                         bp::std_in < bp::null);

        int reports = 0;
        int failed = 0;
        bool finished = false;
        // Reports until the runner has exited, in short waits, so that its end is seen soon.
        while (runner.running()) {
            const auto report = segments.takeReport(std::chrono::milliseconds(100));
            if (!report) continue;
            ++reports;
            if (report->exitCode != 0) ++failed;
            std::cout << "kv_peer_cpp: report " << report->taskId << " exit " << report->exitCode
                      << (report->lastTask ? " (last)" : "") << std::endl;
            if (report->lastTask && !finished) {
                const std::string summary = "kv_peer_cpp: " + std::to_string(reports) +
                                            " reports, " + std::to_string(failed) + " failed\n";
                segments.putText(summary, true, std::chrono::seconds(30));
                finished = true;
            }
        }
        runner.wait();
        return runner.exit_code();
    } catch (const std::exception& e) {
        std::cerr << "kv_peer_cpp: " << e.what() << '\n';
        return 125;
    }
}
