#pragma once
// What several benchmarks share: a scratch folder, profiles of trivial tasks, medians.

#include <algorithm>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::bench {

namespace fs = boost::filesystem;

// Removes the bench's scratch directory on every way out.
struct ScratchDir {
    fs::path path = fs::temp_directory_path() / fs::unique_path("kvbench-%%%%-%%%%");
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir() {
        boost::system::error_code ec;
        fs::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// A profile of `tasks` tasks that each run `tool` with no parameters, ids t0, t1, ..., captions
// "task 0", ...; no output files.
inline void writeTrivialProfile(const fs::path& file, const fs::path& tool, int tasks) {
    fs::ofstream out(file, std::ios::trunc);
    out << "<BuildSet><Environments><Environment><Tools>\n"
        << "<Tool Name=\"trivial\" Path=\"" << tool.string() << "\"/>\n"
        << "</Tools></Environment></Environments>\n"
        << "<Project WorkingDir=\".\">\n";
    for (int i = 0; i < tasks; ++i) {
        out << "<Task Tool=\"trivial\" Params=\"\" Caption=\"task " << i << "\" Id=\"t" << i
            << "\"/>\n";
    }
    out << "</Project></BuildSet>\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace kv::bench
