// Stands in for the wait tool in hand-off tests: installed as "KvTestWait.exe" beside a copy of
// KvTaskRunner, it records how it was started in "wait-record.txt" next to itself:
//   cwd=<current directory>
//   argc=<number of arguments after the program name>
//   arg=<argument>            (one line per argument, in order)
// and exits with the number in "wait-exit-code.txt" next to itself, or 0 without that file.
// While "wait-hold.txt" exists next to it (at most two minutes) it waits before it exits, having
// written its process id to "wait-pid.txt". Last of all it writes "wait-ended.txt": the steady
// clock's count in nanoseconds, so that a test can tell how soon its end was seen.
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/environment.hpp>
#include <chrono>
#include <thread>

namespace fs = boost::filesystem;

int main(int argc, char** argv) {
    const fs::path here = fs::path(boost::dll::program_location()).parent_path();
    {
        fs::ofstream record(here / "wait-record.txt", std::ios::binary | std::ios::trunc);
        record << "cwd=" << fs::current_path().string() << '\n';
        record << "argc=" << argc - 1 << '\n';
        for (int i = 1; i < argc; ++i) record << "arg=" << argv[i] << '\n';
        if (!record) return 99;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    boost::system::error_code ec;
    if (fs::exists(here / "wait-hold.txt", ec)) {
        fs::ofstream pid(here / "wait-pid.txt", std::ios::binary | std::ios::trunc);
        pid << boost::this_process::get_id();
    }
    while (fs::exists(here / "wait-hold.txt", ec) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int exitCode = 0;
    fs::ifstream codeFile(here / "wait-exit-code.txt");
    if (codeFile) codeFile >> exitCode;
    fs::ofstream ended(here / "wait-ended.txt", std::ios::binary | std::ios::trunc);
    ended << std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
    return exitCode;
}
