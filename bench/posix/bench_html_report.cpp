// The HTML report of a large run: KvPeer's writer builds the page of TASKS tasks (every tenth
// failed, each failed task's output file 100 KB, so that the per-task cut and the page's limit
// both apply), and headless Chromium loads it and dumps its DOM, as a person opening the page
// would wait for it; a blank page loaded the same way beside it gives the browser's own share.
// Prints the page's size, the time to write it, the time of each browser run (its start
// included), and the medians of the page and the blank page with their difference (the goal:
// at most 1.5 s).
//
//   bench_html_report [TASKS [RUNS]]    default: 10000 tasks, 3 browser runs
//
// Chromium is Debian's `chromium` (scripts/install-browser.sh); as root it runs without its
// sandbox, with a profile folder of its own.

#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/ChildProcess.h"
#include "platform/posix/FindProgram.h"
#include "tools/kvpeer/reports/HtmlReport.h"

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

kv::kvpeer::RunView largeRun(std::size_t tasks, const fs::path& output) {
    kv::kvpeer::RunView view;
    view.suiteName = "bench.xml";
    view.elapsed = 600;
    view.exitCode = static_cast<int>(tasks / 10);
    view.outputFolder = std::make_shared<const kv::kvpeer::OutputFolder>(output.parent_path());
    for (std::size_t i = 0; i < tasks; ++i) {
        kv::kvpeer::TaskView task;
        task.position = i + 1;
        task.id = "task-" + std::to_string(i);
        task.caption = "Step " + std::to_string(i) + " of the large run";
        const bool failed = i % 10 == 0;
        task.end.kind = kv::kvpeer::TaskEndKind::exited;
        task.end.exitStatus = failed ? 1 : 0;
        task.endSeconds = 600.0 * static_cast<double>(i + 1) / static_cast<double>(tasks);
        task.outputFile = output;
        view.tasks.push_back(task);
    }
    return view;
}

int run(int argc, char** argv) {
    const std::size_t tasks = argc > 1 ? std::stoul(argv[1]) : 10000;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    const fs::path browser = kv::platform::findProgram("chromium");
    if (!fs::exists(browser)) {
        throw std::runtime_error("no chromium on PATH (scripts/install-browser.sh installs it)");
    }
    const kv::bench::ScratchDir scratch;
    const fs::path& dir = scratch.path;

    {
        fs::ofstream out(dir / "output.txt", std::ios::binary);
        for (int line = 0; out && line < 2000; ++line) {
            out << "line " << line << ": something the task printed on its way\n";
        }
    }
    const kv::kvpeer::RunView view = largeRun(tasks, dir / "output.txt");
    const fs::path page = dir / "large.html";
    const auto writeStart = Clock::now();
    kv::kvpeer::writeHtml(page, view);
    const double writeSeconds = secondsSince(writeStart);
    std::printf("page of %zu tasks: %.1f MB, written in %.3f s\n", tasks,
                static_cast<double>(fs::file_size(page)) / 1e6, writeSeconds);

    const fs::path blank = dir / "blank.html";
    {
        fs::ofstream out(blank, std::ios::binary);
        out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>blank"
               "</title></head><body data-script=\"ok\"><p>blank</p></body></html>\n";
    }
    // One browser run on `file` that dumps its DOM: its seconds, and the DOM.
    int runNumber = 0;
    const auto load = [&](const fs::path& file, std::string& text) {
        const fs::path profile = dir / ("chromium-" + std::to_string(runNumber++));
        const fs::path dom = dir / "dom.html";
        std::vector<std::string> args = {"--headless", "--disable-gpu",
                                         "--user-data-dir=" + profile.string()};
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back("--dump-dom");
        args.push_back("file://" + file.string());
        kv::platform::LaunchOptions options;
        options.startDir = dir;
        options.in = kv::platform::StreamTarget::nullDevice();
        options.out = kv::platform::StreamTarget::file(dom);
        options.err = kv::platform::StreamTarget::nullDevice();
        const auto start = Clock::now();
        kv::platform::ChildProcess chromium(browser, args, options);
        chromium.wait();
        const double seconds = secondsSince(start);
        if (chromium.exitStatus() != 0) {
            throw std::runtime_error("chromium ended with " +
                                     std::to_string(chromium.exitStatus()));
        }
        fs::ifstream in(dom, std::ios::binary);
        text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return seconds;
    };

    std::vector<double> times;
    std::vector<double> blankTimes;
    for (int i = 0; i < runs; ++i) {
        std::string text;
        blankTimes.push_back(load(blank, text));
        times.push_back(load(page, text));
        // The DOM must be the page with its script run, not an error page.
        if (text.find("data-script=\"ok\"") == std::string::npos ||
            text.find("task-" + std::to_string(tasks - 1) + "<") == std::string::npos) {
            throw std::runtime_error("the dumped DOM is not the whole page with its script run");
        }
        std::printf("chromium --dump-dom, run %d: %.3f s (DOM %.1f MB), blank page %.3f s\n", i + 1,
                    times.back(), static_cast<double>(text.size()) / 1e6, blankTimes.back());
    }
    const double pageMedian = kv::bench::median(times);
    const double blankMedian = kv::bench::median(blankTimes);
    std::printf(
        "best of %d: %.3f s, median %.3f s; blank page median %.3f s; the page's own "
        "share %.3f s (goal: at most 1.5 s)\n",
        runs, *std::min_element(times.begin(), times.end()), pageMedian, blankMedian,
        pageMedian - blankMedian);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "bench_html_report: " << e.what() << std::endl;
        return 1;
    }
}
