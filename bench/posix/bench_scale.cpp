// Very large runs of trivial tasks: for each task count, a profile of /bin/true tasks (ids of 7
// characters, a one-letter caption, empty Params) through `KvPeer -j JOBS` against `xargs -P JOBS`
// on the same commands, side by side: wall time, CPU of the whole run and of KvPeer alone, peak
// memory of KvPeer and of its runners, and the peak number of the run's processes (not ended, and
// in all, ended ones not yet reaped among them). With BEFORE_KVPEER, an older build's KvPeer
// (with the runner beside it) runs the same profiles too, so that two builds compare in one run.
//
//   bench_scale [COUNTS [JOBS [BEFORE_KVPEER]]]    default: 1000,10000,100000 tasks, 16 jobs
//
// JOBS 0 runs KvPeer without -j (the runner starts the tasks itself), beside xargs -P 16: what
// KvPeer's own CPU is when it only takes reports.
//
// The processes and memories are sampled from /proc every few milliseconds: the counts are what
// the samples saw (a process living less than a sample's span may be missed), the memories each
// process's high-water mark at its last sample. A run taking longer than 20 minutes is killed and
// said so.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kSampleEvery = std::chrono::milliseconds(10);
constexpr auto kRunLimit = std::chrono::minutes(20);

struct ProcInfo {
    pid_t parent = 0;
    char state = '?';
    std::string name;
};

// The first few KiB of a file of /proc; empty when it cannot be read.
std::string readSmallFile(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Every process's parent, state and name, from /proc/PID/stat.
std::map<pid_t, ProcInfo> processTable() {
    std::map<pid_t, ProcInfo> table;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return table;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        const std::string line = readSmallFile(std::string("/proc/") + entry->d_name + "/stat");
        if (line.empty()) continue;
        // The name is in parentheses and may hold blanks and parentheses itself.
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size())
            continue;
        ProcInfo info;
        info.name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        long parent = 0;
        rest >> info.state >> parent;
        info.parent = static_cast<pid_t>(parent);
        table[static_cast<pid_t>(pid)] = info;
    }
    closedir(proc);
    return table;
}

// A process's VmHWM in KiB; 0 when gone or a zombie.
long highWaterKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// CPU seconds (user + system) of the process itself, from /proc/PID/stat (also of a zombie).
double ownCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    // Fields after the name: state is the 3rd of the line; utime and stime the 14th and 15th.
    for (int i = 3; i < 14; ++i) rest >> field;
    unsigned long long user = 0, system = 0;
    rest >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figures {
    double wall = 0;
    double runCpu = 0;
    std::optional<double> ownCpu;  // the root program's own (KvPeer's)
    long ownKiB = 0;
    long runnerKiB = 0;  // the largest of every KvTaskRunner of the run
    std::size_t peakAlive = 0;
    std::size_t peakAll = 0;
    int exitStatus = 0;
    bool killed = false;
};

// Samples the process tree below `root` until told to stop.
class Sampler {
  public:
    explicit Sampler(pid_t program) : root(program), thread([this] { loop(); }) {}
    ~Sampler() { finish(); }
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    void fill(Figures& figures) const {
        figures.peakAlive = peakAlive;
        figures.peakAll = peakAll;
        figures.ownKiB = ownKiB;
        for (const auto& [pid, kib] : runnerKiB)
            figures.runnerKiB = std::max(figures.runnerKiB, kib);
    }

  private:
    void loop() {
        while (!stop) {
            sampleOnce();
            std::this_thread::sleep_for(kSampleEvery);
        }
    }
    void sampleOnce() {
        const std::map<pid_t, ProcInfo> table = processTable();
        std::size_t alive = 0, all = 0;
        for (const auto& [pid, info] : table) {
            if (pid == root) continue;
            // A process of the run is one whose parents lead to the root.
            pid_t up = info.parent;
            for (int depth = 0; up > 1 && up != root && depth < 64; ++depth) {
                const auto parent = table.find(up);
                if (parent == table.end()) {
                    up = 0;
                    break;
                }
                up = parent->second.parent;
            }
            if (up != root) continue;
            ++all;
            if (info.state != 'Z') ++alive;
            if (info.name == "KvTaskRunner" && info.state != 'Z') {
                const long kib = highWaterKiB(pid);
                if (kib > 0) runnerKiB[pid] = kib;
            }
        }
        peakAlive = std::max(peakAlive, alive);
        peakAll = std::max(peakAll, all);
        const long own = highWaterKiB(root);
        if (own > 0) ownKiB = own;
    }

    const pid_t root;
    std::atomic<bool> stop{false};
    std::size_t peakAlive = 0, peakAll = 0;
    long ownKiB = 0;
    std::map<pid_t, long> runnerKiB;
    std::thread thread;
};

// Runs `argv` in `dir` (output discarded) as the leader of a process group of its own.
Figures measure(const std::vector<std::string>& argv, const fs::path& dir) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    fs::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(error));

    Figures figures;
    Sampler sampler(pid);
    // Waits without reaping, so that the ended program's own CPU can still be read.
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
            info.si_pid == pid) {
            break;
        }
        if (Clock::now() - start > kRunLimit) {
            kill(-pid, SIGKILL);
            figures.killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    figures.wall = std::chrono::duration<double>(Clock::now() - start).count();
    sampler.finish();
    sampler.fill(figures);
    figures.ownCpu = ownCpuSeconds(pid);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    figures.runCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    figures.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Whatever the run left in its group goes too.
    kill(-pid, SIGKILL);
    return figures;
}

std::vector<std::size_t> countsFrom(const std::string& text) {
    std::vector<std::size_t> counts;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) counts.push_back(std::stoul(item));
    if (counts.empty()) throw std::runtime_error("no task count in '" + text + "'");
    return counts;
}

void writeInputs(const fs::path& dir, std::size_t tasks) {
    fs::ofstream profile(dir / "profile.xml", std::ios::trunc);
    profile
        << "<BuildSet><Environments><Environment><Tools><Tool Name=\"true\" Path=\"/bin/true\"/>"
           "</Tools></Environment></Environments>"
           "<Project StdoutFilenameSuffix=\"\" OutputDir=\".\" WorkingDir=\".\">\n";
    fs::ofstream commands(dir / "commands.txt", std::ios::trunc);
    char id[16];
    for (std::size_t i = 0; i < tasks; ++i) {
        std::snprintf(id, sizeof id, "t%06zu", i % 1000000);
        profile << "<Task Tool=\"true\" Params=\"\" Caption=\"c\" Id=\"" << id << "\"/>\n";
        commands << id << '\n';
    }
    profile << "</Project></BuildSet>\n";
    if (!profile.flush() || !commands.flush()) throw std::runtime_error("cannot write the inputs");
}

void printRow(const std::string& name, const Figures& f, const Figures& xargs) {
    std::printf("  %-24s %8.2f %6.2fx %8.2f %6.2fx", name.c_str(), f.wall, f.wall / xargs.wall,
                f.runCpu, f.runCpu / xargs.runCpu);
    if (f.ownCpu) {
        std::printf(" %8.2f", *f.ownCpu);
    } else {
        std::printf(" %8s", "-");
    }
    std::printf(" %7.1f %7.1f %7zu %7zu", static_cast<double>(f.ownKiB) / 1024.0,
                static_cast<double>(f.runnerKiB) / 1024.0, f.peakAlive, f.peakAll);
    if (f.killed) {
        std::printf("  killed after %lld min", static_cast<long long>(kRunLimit.count()));
    } else if (f.exitStatus != 0) {
        std::printf("  exit %d", f.exitStatus);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        const std::vector<std::size_t> counts =
            countsFrom(argc > 1 ? argv[1] : "1000,10000,100000");
        const std::string jobs = argc > 2 ? argv[2] : "16";
        const bool withoutJobs = jobs == "0";
        const std::string xargsJobs = withoutJobs ? "16" : jobs;
        const std::string before = argc > 3 ? fs::absolute(argv[3]).string() : std::string();
        const fs::path bin = boost::dll::program_location().parent_path();
        const std::string kvpeer = (bin / "KvPeer").string();
        kv::bench::ScratchDir dir;

        std::map<std::size_t, double> ownCpu;
        for (const std::size_t tasks : counts) {
            writeInputs(dir.path, tasks);
            std::printf("%zu tasks of /bin/true, %s at a time\n", tasks,
                        withoutJobs ? "as the runner starts them" : jobs.c_str());
            std::printf("  %-24s %8s %7s %8s %7s %8s %7s %7s %7s %7s\n", "", "wall s", "", "CPU s",
                        "", "own CPU", "own MB", "run. MB", "alive", "all");
            const Figures xargs = measure(
                {"/bin/sh", "-c", "exec xargs -P " + xargsJobs + " -I{} /bin/true < commands.txt"},
                dir.path);
            printRow("xargs -P " + xargsJobs, xargs, xargs);
            std::vector<std::string> peerArgs = {"--no-status", "--progress-every", "0",
                                                 "profile.xml"};
            if (!withoutJobs) peerArgs.insert(peerArgs.begin(), {"-j", jobs});
            const std::string peerName = withoutJobs ? "KvPeer" : "KvPeer -j " + jobs;
            std::vector<std::string> ours = {kvpeer};
            ours.insert(ours.end(), peerArgs.begin(), peerArgs.end());
            const Figures peer = measure(ours, dir.path);
            printRow(peerName, peer, xargs);
            if (peer.ownCpu) ownCpu[tasks] = *peer.ownCpu;
            if (!before.empty()) {
                std::vector<std::string> theirs = {before};
                theirs.insert(theirs.end(), peerArgs.begin(), peerArgs.end());
                printRow(peerName + " (BEFORE)", measure(theirs, dir.path), xargs);
            }
            std::fflush(stdout);
        }
        if (ownCpu.count(10000) != 0 && ownCpu.count(100000) != 0 && ownCpu[10000] > 0) {
            std::printf("KvPeer's own CPU at 100000 tasks: %.1fx its CPU at 10000\n",
                        ownCpu[100000] / ownCpu[10000]);
        }
        if (!before.empty()) std::printf("BEFORE: %s\n", before.c_str());
        std::printf(
            "own: the program's own CPU and peak memory; run.: the largest runner's peak "
            "memory; alive/all: the most processes of the run seen at once, not ended / "
            "in all\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_scale: %s\n", e.what());
        return 1;
    }
    return 0;
}
