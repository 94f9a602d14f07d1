// kvh_peer: the controlling side of KvTaskRunner as a separate process, for tests and benches.
//
// Every subcommand creates both segments of instance NAME (refusing an existing one), prints the
// line "ready" on standard output once they exist, does its work and removes the segments when
// it ends. Each wait has a generous limit, so a runner that went away never leaves it hanging.
//
//   kvh_peer reports NAME COUNT OUTFILE [GATEFILE]
//       Takes COUNT reports. Each is appended to OUTFILE as the line "ID<TAB>EXITCODE<TAB>LAST"
//       (LAST 0 or 1) as soon as it is taken. With GATEFILE, the first report is taken only once
//       that file exists, so a caller can see a report that waits.
//   kvh_peer text NAME FILE...
//       Puts the contents of the files, in order, as text blocks (at most 4000 bytes each); the
//       last block of the last file carries `finished`. Then waits until the runner has taken it
//       and until it has closed its reading side.
//   kvh_peer serve NAME COUNT OUTFILE FILE...
//       Both at once: takes COUNT reports into OUTFILE (as `reports`) while it puts the files
//       (as `text`). Ends when both are done.
//
// Exit code: 0 all done; 1 a wait ran out, or the runner stopped reading before all text was
// taken (what was done is kept); 2 usage; 3 any other failure (its message on standard error).

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/Peer.h"

namespace {

namespace fs = boost::filesystem;
using kv::peer::PeerSegments;
using kv::peer::PutResult;

constexpr auto kLimit = std::chrono::seconds(120);

enum Exit { done = 0, timedOut = 1, usage = 2, failed = 3 };

int usageError() {
    std::cerr << "usage: kvh_peer reports NAME COUNT OUTFILE [GATEFILE]\n"
                 "       kvh_peer text NAME FILE...\n"
                 "       kvh_peer serve NAME COUNT OUTFILE FILE...\n";
    return usage;
}

bool waitForFile(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string readWhole(const std::string& file) {
    fs::ifstream in(fs::path(file), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int takeReports(PeerSegments& peer, long count, const std::string& outFile,
                const std::string& gateFile) {
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + outFile);
    if (!gateFile.empty() && !waitForFile(gateFile)) return timedOut;
    for (long i = 0; i < count; ++i) {
        const auto report = peer.takeReport(kLimit);
        if (!report) return timedOut;
        out << report->taskId << '\t' << report->exitCode << '\t' << (report->lastTask ? 1 : 0)
            << '\n'
            << std::flush;
    }
    return done;
}

int putFiles(PeerSegments& peer, const std::vector<std::string>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const bool last = i + 1 == files.size();
        std::string text = readWhole(files[i]);
        if (text.empty() && !last) continue;
        // The finished mark must travel with at least one byte.
        if (text.empty()) text = "\n";
        if (peer.putText(text, last, kLimit) != PutResult::delivered) return timedOut;
    }
    if (!files.empty() && !peer.waitSlotEmpty(kLimit)) return timedOut;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!peer.readerClosed()) {
        if (std::chrono::steady_clock::now() >= deadline) return timedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done;
}

long parseCount(const std::string& text) {
    std::size_t used = 0;
    const long count = std::stol(text, &used);
    if (used != text.size() || count < 0) throw std::invalid_argument("bad COUNT: " + text);
    return count;
}

int run(const std::vector<std::string>& args) {
    if (args.size() < 2) return usageError();
    const std::string& command = args[0];
    const std::string& name = args[1];
    if (command == "reports") {
        if (args.size() != 4 && args.size() != 5) return usageError();
        const long count = parseCount(args[2]);
        PeerSegments peer(name);
        std::cout << "ready" << std::endl;
        return takeReports(peer, count, args[3], args.size() == 5 ? args[4] : std::string());
    }
    if (command == "text") {
        if (args.size() < 3) return usageError();
        PeerSegments peer(name);
        std::cout << "ready" << std::endl;
        return putFiles(peer, std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if (command == "serve") {
        if (args.size() < 5) return usageError();
        const long count = parseCount(args[2]);
        PeerSegments peer(name);
        std::cout << "ready" << std::endl;
        // The two records have their own mutexes, so both sides can be served at once.
        int reportsResult = failed;
        std::exception_ptr reportsError;
        std::thread reports([&] {
            try {
                reportsResult = takeReports(peer, count, args[3], std::string());
            } catch (...) {
                reportsError = std::current_exception();
            }
        });
        int textResult = failed;
        try {
            textResult = putFiles(peer, std::vector<std::string>(args.begin() + 4, args.end()));
        } catch (...) {
            reports.join();
            throw;
        }
        reports.join();
        if (reportsError) std::rethrow_exception(reportsError);
        return reportsResult != done ? reportsResult : textResult;
    }
    return usageError();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "kvh_peer: " << e.what() << std::endl;
        return failed;
    }
}
