// KvPeer --text: the time and the peak memory of relaying a text of MEGABYTES through KvPeer and
// the runner to the null device, beside `cat FILE | cat` moving the same bytes there. Given an
// older KvPeer, it runs that one too, with the runner beside it (this build's if there is none),
// at BEFORE_MEGABYTES (and half that), and the new one at those sizes as well, so that both
// stand side by side.
//
//   bench_text [MEGABYTES [BEFORE_KVPEER [BEFORE_MEGABYTES]]]   default: 1024 MB; 32 MB before
//
// Times are medians of three runs (one for the older KvPeer, which may take long). KvPeer's peak
// memory is its own high-water mark (VmHWM), sampled while it runs. "start-up aside" takes off
// the time of the same run with a one-line text.

#include <algorithm>
#include <atomic>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/ChildProcess.h"

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMegabyte = 1 << 20;

// The scratch folder with an empty profile, a one-line text and the texts timed.
class Workspace {
  public:
    Workspace() {
        write("empty.xml",
              "<BuildSet><Environments><Environment><Tools/></Environment></Environments>"
              "<Project WorkingDir=\".\"/></BuildSet>");
        write("line.txt", "one line\n");
    }
    void write(const std::string& name, const std::string& text) const {
        fs::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // A text of `megabytes` in lines of about 80 bytes.
    fs::path text(std::size_t megabytes) const {
        const fs::path path = dir / ("text-" + std::to_string(megabytes) + ".txt");
        if (fs::exists(path)) return path;
        std::string block;
        for (unsigned i = 0; block.size() < kMegabyte; ++i) {
            block += "relayed line " + std::to_string(i) +
                     " ..................................................\n";
        }
        block.resize(kMegabyte);
        block.back() = '\n';
        fs::ofstream f(path, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < megabytes; ++i) f.write(block.data(), kMegabyte);
        if (!f) throw std::runtime_error("cannot write " + path.string());
        return path;
    }
    kv::bench::ScratchDir scratch;
    const fs::path& dir = scratch.path;
};

fs::path besideSelf(const char* name) {
    return boost::dll::program_location().parent_path() / name;
}

// KvPeer's high-water mark of resident memory in kB, 0 once it can no longer be read.
long highWaterKb(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

struct Run {
    double seconds = 0;
    long peakKb = 0;
};

Run runProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir) {
    kv::platform::LaunchOptions options;
    options.startDir = dir;
    options.in = kv::platform::StreamTarget::nullDevice();
    options.out = kv::platform::StreamTarget::nullDevice();
    options.err = kv::platform::StreamTarget::file(dir / "stderr.txt");
    const auto start = Clock::now();
    kv::platform::ChildProcess child(program, args, options);
    const long pid = child.id();
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), highWaterKb(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    child.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    if (child.exitStatus() != 0) {
        throw std::runtime_error(program.string() + " ended with " +
                                 std::to_string(child.exitStatus()));
    }
    return {seconds, peak};
}

Run median(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Run middle = runs[runs.size() / 2];
    for (const Run& r : runs) middle.peakKb = std::max(middle.peakKb, r.peakKb);
    return middle;
}

Run catCat(const fs::path& text, const fs::path& dir, int rounds) {
    std::vector<Run> runs;
    for (int i = 0; i < rounds; ++i) {
        runs.push_back(
            runProgram("/bin/sh", {"-c", "cat \"$0\" | cat > /dev/null", text.string()}, dir));
    }
    Run r = median(runs);
    r.peakKb = 0;
    return r;
}

// The runner beside `kvPeer` when there is one (an older build's folder), else this build's.
fs::path runnerFor(const fs::path& kvPeer) {
    const fs::path beside = kvPeer.parent_path() / "KvTaskRunner";
    return fs::exists(beside) ? beside : besideSelf("KvTaskRunner");
}

Run kvPeer(const fs::path& kvPeer, const fs::path& text, const fs::path& dir, int rounds) {
    const std::string runner = runnerFor(kvPeer).string();
    std::vector<Run> runs;
    for (int i = 0; i < rounds; ++i) {
        runs.push_back(
            runProgram(kvPeer, {"--runner", runner, "--text", text.string(), "empty.xml"}, dir));
    }
    return median(runs);
}

std::string cell(const std::optional<Run>& run, std::size_t megabytes, bool memory) {
    std::ostringstream out;
    if (!run) return "-";
    out << std::fixed << std::setprecision(3) << run->seconds << " s " << std::setprecision(0)
        << static_cast<double>(megabytes) / run->seconds << " MB/s";
    if (memory) out << ' ' << (run->peakKb + 512) / 1024 << " MB";
    return out.str();
}

int bench(std::size_t megabytes, const std::optional<fs::path>& before,
          std::size_t beforeMegabytes) {
    const Workspace workspace;
    const fs::path after = besideSelf("KvPeer");
    const fs::path line = workspace.dir / "line.txt";
    // The page cache holds the text before anything is timed.
    catCat(workspace.text(megabytes), workspace.dir, 1);

    std::vector<std::size_t> sizes;
    if (before) sizes = {beforeMegabytes / 2, beforeMegabytes};
    sizes.push_back(megabytes);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

    const Run afterStart = kvPeer(after, line, workspace.dir, 3);
    std::optional<Run> beforeStart;
    if (before) beforeStart = kvPeer(*before, line, workspace.dir, 3);
    std::cout << "KvPeer --text to the null device (start-up with a one-line text: after "
              << std::fixed << std::setprecision(3) << afterStart.seconds << " s";
    if (beforeStart) std::cout << ", before " << beforeStart->seconds << " s";
    std::cout << ")\n";
    std::cout << std::left << std::setw(9) << "text" << std::setw(24) << "cat | cat"
              << std::setw(32) << "KvPeer before"
              << "KvPeer after\n";
    std::optional<Run> afterAtMost;
    Run catAtMost;
    for (const std::size_t size : sizes) {
        const fs::path text = workspace.text(size);
        const Run cat = catCat(text, workspace.dir, 3);
        std::optional<Run> old;
        if (before && size <= beforeMegabytes) old = kvPeer(*before, text, workspace.dir, 1);
        const Run now = kvPeer(after, text, workspace.dir, 3);
        std::cout << std::setw(9) << (std::to_string(size) + " MB") << std::setw(24)
                  << cell(cat, size, false) << std::setw(32) << cell(old, size, true)
                  << cell(now, size, true) << '\n';
        if (size == megabytes) {
            afterAtMost = now;
            catAtMost = cat;
        }
    }
    const double ratio = catAtMost.seconds / afterAtMost->seconds;
    const double relay = afterAtMost->seconds - afterStart.seconds;
    std::cout << std::setprecision(2) << "KvPeer after at " << megabytes << " MB: " << ratio
              << "x the rate of cat | cat (start-up aside: "
              << (relay > 0 ? catAtMost.seconds / relay : 0.0) << "x), peak memory "
              << (afterAtMost->peakKb + 512) / 1024 << " MB" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 1024;
        std::optional<fs::path> before;
        if (argc > 2) before = fs::absolute(argv[2]);
        const std::size_t beforeMegabytes = argc > 3 ? std::stoul(argv[3]) : 32;
        if (megabytes == 0 || beforeMegabytes < 2) {
            throw std::invalid_argument("MEGABYTES must be at least 1, BEFORE_MEGABYTES 2");
        }
        return bench(megabytes, before, beforeMegabytes);
    } catch (const std::exception& e) {
        std::cerr << "bench_text: " << e.what() << std::endl;
        return 1;
    }
}
