// Peak memory of KvTaskRunner running a profile of many trivial tasks, against reading the same
// profile alone with the XML reader and keeping its tree (which the runner keeps for its whole
// life): the peak resident set sizes of the two processes (getrusage of each child), the median
// of the rounds, for the runner beside this program or for each bin folder given (before and
// after builds in one run).
//
//   bench_memory [TASKS [ROUNDS [BIN...]]]   (default 10000 tasks, 3 rounds)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/search_path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/BenchSupport.h"

extern char** environ;

namespace {

using kv::bench::median;
using kv::bench::ScratchDir;
using kv::bench::writeTrivialProfile;

namespace fs = boost::filesystem;

// Runs `argv` in `dir` with its standard output on the null device; returns its peak resident
// set size in MB, or throws when it did not end with exit code 0.
double peakMegabytes(std::vector<std::string> args, const fs::path& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::system_category(), args[0]);
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::system_category(), "wait4");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + " did not end with exit code 0");
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int benchMain(int tasks, int rounds, std::vector<fs::path> bins) {
    const fs::path self = boost::dll::program_location();
    if (bins.empty()) bins.push_back(self.parent_path());
    const fs::path tool = boost::process::search_path("true");
    if (tool.empty()) throw std::runtime_error("true is not on PATH");
    ScratchDir scratch;
    const fs::path profile = scratch.path / "KvProfile.xml";
    writeTrivialProfile(profile, tool, tasks);

    std::vector<double> treeAlone;
    std::vector<std::vector<double>> runner(bins.size());
    for (int round = 0; round < rounds; ++round) {
        treeAlone.push_back(
            peakMegabytes({self.string(), "--tree", profile.string()}, scratch.path));
        for (std::size_t b = 0; b < bins.size(); ++b) {
            runner[b].push_back(peakMegabytes(
                {(bins[b] / "KvTaskRunner").string(), profile.string()}, scratch.path));
        }
    }
    const double tree = median(treeAlone);
    std::printf("%d tasks (%s, %.0f KB profile), %d rounds, median peak RSS\n", tasks,
                tool.string().c_str(), static_cast<double>(fs::file_size(profile)) / 1024.0,
                rounds);
    std::printf("%-34s %8.1f MB\n", "profile read alone, tree kept", tree);
    for (std::size_t b = 0; b < bins.size(); ++b) {
        const double r = median(runner[b]);
        std::printf("KvTaskRunner, build %-13zu %8.1f MB  (%+.1f MB above the tree)  %s\n", b + 1,
                    r, r - tree, bins[b].string().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "--tree") {
            // The reference: the reader alone, its tree kept to the end, as the runner keeps it.
            boost::property_tree::ptree tree;
            boost::property_tree::read_xml(argv[2], tree);
            return tree.empty() ? 1 : 0;
        }
        const int tasks = argc > 1 ? std::max(1, std::stoi(argv[1])) : 10000;
        const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
        std::vector<fs::path> bins;
        for (int i = 3; i < argc; ++i) bins.push_back(fs::absolute(argv[i]));
        return benchMain(tasks, rounds, bins);
    } catch (const std::exception& e) {
        std::cerr << "bench_memory: " << e.what() << std::endl;
        return 1;
    }
}
