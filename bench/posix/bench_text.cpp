// KvPeer --text: the time and the peak memory of relaying a text of MEGABYTES through KvPeer and
// the runner to the null device, to a file and into a pipe (`| cat > /dev/null`), beside
// `cat FILE | cat` moving the same bytes to the same target. Given an older KvPeer, it runs that
// one too, with the runner beside it (this build's if there is none), at BEFORE_MEGABYTES (and
// half that), and the new one at those sizes as well, so that both stand side by side. Last, a
// stalled reader: KvPeer's standard output on a pipe that nobody reads until the runner's memory
// stops growing, the runner's peak then against an idle run's (a one-line text).
//
//   bench_text [MEGABYTES [BEFORE_KVPEER [BEFORE_MEGABYTES]]]   default: 1024 MB; 32 MB before
//
// Times are medians of three runs, the programs taking turns. Peak memory is each process's own
// high-water mark (VmHWM), sampled while it runs: KvPeer's / the runner's. "start-up aside"
// takes off the time of the same run with a one-line text.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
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

// A field of /proc/PID/status in kB ("VmHWM", "VmRSS"), 0 once it can no longer be read.
long statusKb(long pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// The children of `pid`, from each of its threads' list.
std::vector<long> childrenOf(long pid) {
    std::vector<long> children;
    boost::system::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::ifstream list(it->path() / "children");
        long child = 0;
        while (list >> child) children.push_back(child);
    }
    return children;
}

// The first process named `name` (its comm) among `root` and its descendants, 0 if none.
long descendantNamed(long root, const std::string& name) {
    std::vector<long> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        std::ifstream comm("/proc/" + std::to_string(tree[i]) + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return tree[i];
        for (const long child : childrenOf(tree[i])) tree.push_back(child);
    }
    return 0;
}

struct Run {
    double seconds = 0;
    long peakKb = 0;        // KvPeer's
    long runnerPeakKb = 0;  // the runner's
};

// Follows KvPeer and its runner among the descendants of `root` and keeps their peak memory.
class PeakSampler {
  public:
    explicit PeakSampler(long root)
        : thread([this, root] {
              long kvPeer = 0;
              long runner = 0;
              while (!done) {
                  if (kvPeer == 0) kvPeer = descendantNamed(root, "KvPeer");
                  if (runner == 0 && kvPeer != 0) runner = descendantNamed(kvPeer, "KvTaskRunner");
                  if (kvPeer != 0) peak = std::max(peak.load(), statusKb(kvPeer, "VmHWM"));
                  if (runner != 0) {
                      runnerPeak = std::max(runnerPeak.load(), statusKb(runner, "VmHWM"));
                      runnerRss = statusKb(runner, "VmRSS");
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~PeakSampler() { stopSampling(); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;
    void stopSampling() {
        done = true;
        if (thread.joinable()) thread.join();
    }
    std::atomic<long> peak{0};
    std::atomic<long> runnerPeak{0};
    std::atomic<long> runnerRss{0};

  private:
    std::atomic<bool> done{false};
    std::thread thread;
};

// Where the relayed text goes: the shell's words after the command.
struct Target {
    const char* title;
    const char* redirect;  // DIR stands for the scratch folder
};
const Target kTargets[] = {
    {"to the null device", "> /dev/null"},
    {"to a file", "> \"$DIR/out.txt\""},
    {"to a pipe (| cat > /dev/null)", "| cat > /dev/null"},
};

Run runShell(const std::string& command, const std::vector<std::string>& args, const fs::path& dir,
             bool sample = true) {
    kv::platform::LaunchOptions options;
    options.startDir = dir;
    options.in = kv::platform::StreamTarget::nullDevice();
    options.out = kv::platform::StreamTarget::nullDevice();
    options.err = kv::platform::StreamTarget::file(dir / "stderr.txt");
    std::vector<std::string> shellArgs = {"-c", "DIR=\"$0\"; " + command, dir.string()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    const auto start = Clock::now();
    kv::platform::ChildProcess child("/bin/sh", shellArgs, options);
    std::optional<PeakSampler> sampler;
    if (sample) sampler.emplace(child.id());
    child.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (sampler) sampler->stopSampling();
    if (child.exitStatus() != 0) {
        throw std::runtime_error(command + " ended with " + std::to_string(child.exitStatus()));
    }
    if (!sampler) return {seconds, 0, 0};
    return {seconds, sampler->peak, sampler->runnerPeak};
}

Run median(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Run middle = runs[runs.size() / 2];
    for (const Run& r : runs) {
        middle.peakKb = std::max(middle.peakKb, r.peakKb);
        middle.runnerPeakKb = std::max(middle.runnerPeakKb, r.runnerPeakKb);
    }
    return middle;
}

Run catCat(const fs::path& text, const fs::path& dir, const Target& target) {
    return runShell(std::string("cat \"$1\" | cat ") + target.redirect, {text.string()}, dir,
                    false);
}

// The runner beside `kvPeer` when there is one (an older build's folder), else this build's.
fs::path runnerFor(const fs::path& kvPeer) {
    const fs::path beside = kvPeer.parent_path() / "KvTaskRunner";
    return fs::exists(beside) ? beside : besideSelf("KvTaskRunner");
}

Run kvPeer(const fs::path& kvPeer, const fs::path& text, const fs::path& dir,
           const Target& target) {
    return runShell(
        std::string("\"$1\" --runner \"$2\" --text \"$3\" empty.xml ") + target.redirect,
        {kvPeer.string(), runnerFor(kvPeer).string(), text.string()}, dir);
}

// Each of `programs` `rounds` times, taking turns; the medians.
std::vector<Run> medians(const std::vector<std::function<Run()>>& programs, int rounds) {
    std::vector<std::vector<Run>> runs(programs.size());
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t p = 0; p < programs.size(); ++p) runs[p].push_back(programs[p]());
    }
    std::vector<Run> result;
    for (const auto& r : runs) result.push_back(median(r));
    return result;
}

// KvPeer relaying `text` into a pipe that nobody reads until the runner's memory has not grown
// for half a second; then the pipe is drained. The runner's peak memory, in kB.
long stalledRunnerPeakKb(const fs::path& program, const fs::path& text, const fs::path& dir) {
    const fs::path pipe = dir / "stalled.pipe";
    fs::remove(pipe);
    if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("cannot make a pipe");
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) throw std::runtime_error("cannot open the pipe");
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{reader};
    kv::platform::LaunchOptions options;
    options.startDir = dir;
    options.in = kv::platform::StreamTarget::nullDevice();
    options.out = kv::platform::StreamTarget::file(pipe);
    options.err = kv::platform::StreamTarget::file(dir / "stderr.txt");
    kv::platform::ChildProcess child(
        program, {"--runner", runnerFor(program).string(), "--text", text.string(), "empty.xml"},
        options);
    PeakSampler sampler(child.id());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    long lastRss = -1;
    auto steadySince = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long rss = sampler.runnerRss;
        if (rss == 0) continue;
        if (std::abs(rss - lastRss) > 256) {
            lastRss = rss;
            steadySince = Clock::now();
        } else if (Clock::now() - steadySince > std::chrono::milliseconds(500)) {
            break;
        }
    }
    const long peak = sampler.runnerPeak;
    if (::fcntl(reader, F_SETFL, 0) != 0) throw std::runtime_error("cannot drain the pipe");
    std::vector<char> buffer(1 << 17);
    for (;;) {
        const ssize_t got = ::read(reader, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0 && errno != EINTR) throw std::runtime_error("cannot read the pipe");
    }
    child.wait();
    if (child.exitStatus() != 0) {
        throw std::runtime_error(program.string() + " ended with " +
                                 std::to_string(child.exitStatus()));
    }
    return peak;
}

std::string cell(const std::optional<Run>& run, std::size_t megabytes, bool memory) {
    std::ostringstream out;
    if (!run) return "-";
    out << std::fixed << std::setprecision(3) << run->seconds << " s " << std::setprecision(0)
        << static_cast<double>(megabytes) / run->seconds << " MB/s";
    if (memory) {
        out << ' ' << (run->peakKb + 512) / 1024 << '/' << (run->runnerPeakKb + 512) / 1024
            << " MB";
    }
    return out.str();
}

std::string megabytesOf(long kb) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << static_cast<double>(kb) / 1024 << " MB";
    return out.str();
}

int bench(std::size_t megabytes, const std::optional<fs::path>& before,
          std::size_t beforeMegabytes) {
    const Workspace workspace;
    const fs::path after = besideSelf("KvPeer");
    const fs::path line = workspace.dir / "line.txt";
    const fs::path& dir = workspace.dir;
    const Target& null = kTargets[0];
    // The page cache holds the text before anything is timed.
    catCat(workspace.text(megabytes), dir, null);

    std::vector<std::size_t> sizes;
    if (before) sizes = {beforeMegabytes / 2, beforeMegabytes};
    sizes.push_back(megabytes);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

    std::vector<std::function<Run()>> idle = {[&] { return kvPeer(after, line, dir, null); }};
    if (before) idle.push_back([&] { return kvPeer(*before, line, dir, null); });
    const std::vector<Run> idleRuns = medians(idle, 3);
    std::cout << "KvPeer --text (start-up with a one-line text: after " << std::fixed
              << std::setprecision(3) << idleRuns[0].seconds << " s";
    if (before) std::cout << ", before " << idleRuns[1].seconds << " s";
    std::cout << "); memory: KvPeer's peak / the runner's\n";

    std::vector<std::string> ratios;
    for (const Target& target : kTargets) {
        std::cout << target.title << '\n'
                  << std::left << std::setw(9) << "text" << std::setw(24) << "cat | cat"
                  << std::setw(32) << "KvPeer before"
                  << "KvPeer after\n";
        for (const std::size_t size : sizes) {
            const fs::path text = workspace.text(size);
            std::vector<std::function<Run()>> programs = {
                [&] { return catCat(text, dir, target); },
                [&] { return kvPeer(after, text, dir, target); }};
            const bool withBefore = before && size <= beforeMegabytes;
            if (withBefore) programs.push_back([&] { return kvPeer(*before, text, dir, target); });
            const std::vector<Run> runs = medians(programs, 3);
            std::optional<Run> old;
            if (withBefore) old = runs[2];
            std::cout << std::setw(9) << (std::to_string(size) + " MB") << std::setw(24)
                      << cell(runs[0], size, false) << std::setw(32) << cell(old, size, true)
                      << cell(runs[1], size, true) << '\n';
            if (size == megabytes) {
                std::ostringstream ratio;
                ratio << std::setprecision(2) << target.title << ' '
                      << runs[0].seconds / runs[1].seconds << "x";
                if (&target == &null) {
                    const double relay = runs[1].seconds - idleRuns[0].seconds;
                    ratio << " (start-up aside: " << (relay > 0 ? runs[0].seconds / relay : 0.0)
                          << "x)";
                }
                ratios.push_back(ratio.str());
            }
        }
    }
    std::cout << "KvPeer after at " << megabytes << " MB, the rate of cat | cat: ";
    for (std::size_t i = 0; i < ratios.size(); ++i) std::cout << (i ? ", " : "") << ratios[i];
    std::cout << '\n';

    // Enough text to fill any bound many times over, little enough for a runner without one.
    const std::size_t stalledSize = std::min<std::size_t>(megabytes, 256);
    const fs::path stalledText = workspace.text(stalledSize);
    const long stalledAfter = stalledRunnerPeakKb(after, stalledText, dir);
    std::cout << "stalled reader (" << stalledSize
              << " MB offered, nothing read until the runner stops growing), the runner's peak: "
              << "after " << megabytesOf(stalledAfter) << " (idle run "
              << megabytesOf(idleRuns[0].runnerPeakKb) << ", +"
              << megabytesOf(stalledAfter - idleRuns[0].runnerPeakKb) << ")";
    if (before) {
        const long stalledBefore = stalledRunnerPeakKb(*before, stalledText, dir);
        std::cout << ", before " << megabytesOf(stalledBefore) << " (idle run "
                  << megabytesOf(idleRuns[1].runnerPeakKb) << ", +"
                  << megabytesOf(stalledBefore - idleRuns[1].runnerPeakKb) << ")";
    }
    std::cout << std::endl;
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
