// Stands in for the wait tool in hand-off tests: installed as "KvTestWait.exe" beside a copy of
// KvTaskRunner, it records how it was started in "wait-record.txt" next to itself:
//   cwd=<current directory>
//   argc=<number of arguments after the program name>
//   arg=<argument>            (one line per argument, in order)
// and exits with the number in "wait-exit-code.txt" next to itself, or 0 without that file.
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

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
    int exitCode = 0;
    fs::ifstream codeFile(here / "wait-exit-code.txt");
    if (codeFile) codeFile >> exitCode;
    return exitCode;
}
