// A task program for the tests. Arguments that begin with "--" are actions, carried out in order;
// every other argument (such as the caption) is only recorded.
//   --exit=N          end at once with exit code N
//   --sleep=MS        sleep MS milliseconds
//   --waitfile=FILE   wait until FILE exists (at most two minutes, then end with code 92)
//   --out=TEXT        write TEXT to standard output
//   --err=TEXT        write TEXT to standard error
//   --fail-once=FILE  end with code 1 and create FILE when FILE does not exist (a flaky task:
//                     it fails the first time and passes from then on)
//   --record=FILE     write the current directory and the arguments to FILE, each ended by NUL
//   --pid=FILE        write the process id to FILE
//   --signal=N        raise signal N
//   --abort           abort
//   --crash           write through a null pointer (Windows: no error box, the exception code
//                     becomes the exit code)
//   --lines=N         write the lines "line 1" to "line N" to standard output
//   --stdio=FILE      try to read standard input and write standard error; write the outcome,
//                     and on POSIX whether 0 and 2 are the null device and which other
//                     descriptors are open, to FILE
//   --ignore=N        ignore signal N (POSIX)
//   --trap=N          hold signal N back until --cleanup takes it (POSIX)
//   --cleanup=MS:FILE wait for a held-back signal, then take MS milliseconds to clean up, write
//                     the signal's number to FILE and end with code 0 (POSIX)
//   --spawn=A,B,...   start another kvh_task with the arguments A B ..., inheriting every
//                     inheritable handle, and go on without waiting for it (Windows)
// Without --exit the program ends with code 0.

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
bool ignoreSignal(int) { return false; }
bool trapSignal(int) { return false; }
int waitForTrapped() { return 0; }
long long processId() { return _getpid(); }
std::string descriptorReport() { return ""; }
bool spawnSelf(const std::string& args) {
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return false;
    std::string line = std::string("\"") + self + "\" ";
    for (const char c : args) line += c == ',' ? ' ' : c;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}
// A crash ends the process at once instead of waiting on an error box or a debugger.
void quietCrashes() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }
#else
sigset_t& trappedSet() {
    static sigset_t set = [] {
        sigset_t empty;
        sigemptyset(&empty);
        return empty;
    }();
    return set;
}

bool ignoreSignal(int signal) { return std::signal(signal, SIG_IGN) != SIG_ERR; }

bool trapSignal(int signal) {
    sigaddset(&trappedSet(), signal);
    return ::sigprocmask(SIG_BLOCK, &trappedSet(), nullptr) == 0;
}

int waitForTrapped() {
    int signal = 0;
    return ::sigwait(&trappedSet(), &signal) == 0 ? signal : 0;
}

long long processId() { return ::getpid(); }
void quietCrashes() {}
bool spawnSelf(const std::string&) { return false; }

bool isNullDevice(int fd) {
    struct stat st {};
    struct stat null {};
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev &&
           st.st_ino == null.st_ino;
}

std::string descriptorReport() {
    std::string report = std::string("stdin null: ") + (isNullDevice(0) ? "yes" : "no") + "\n";
    report += std::string("stderr null: ") + (isNullDevice(2) ? "yes" : "no") + "\n";
    report += "open above 2:";
    for (int fd = 3; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) report += " " + std::to_string(fd);
    }
    return report + "\n";
}
#endif

void writeTo(const std::string& file, const std::string& content) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f.flush()) std::exit(90);
}

bool waitForFile(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    boost::system::error_code ec;
    while (!boost::filesystem::exists(file, ec)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string stdioReport() {
    char c = 0;
    const std::size_t got = std::fread(&c, 1, 1, stdin);
    std::string report = "stdin read: ";
    report += got == 1 ? "data" : (std::ferror(stdin) ? "error" : "eof");
    report += "\n";
    const bool written =
        std::fputs("kvh_task writes to standard error\n", stderr) >= 0 && std::fflush(stderr) == 0;
    report += std::string("stderr write: ") + (written ? "ok" : "error") + "\n";
    return report + descriptorReport();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) continue;
        const std::size_t eq = arg.find('=');
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (name == "exit") {
            std::cout.flush();
            return std::atoi(value.c_str());
        } else if (name == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
        } else if (name == "waitfile") {
            if (!waitForFile(value)) return 92;
        } else if (name == "out") {
            std::cout << value << std::flush;
        } else if (name == "err") {
            std::cerr << value << std::flush;
        } else if (name == "fail-once") {
            if (!boost::filesystem::exists(value)) {
                writeTo(value, "");
                std::cout.flush();
                return 1;
            }
        } else if (name == "record") {
            std::string content = boost::filesystem::current_path().string();
            content += '\0';
            for (int j = 0; j < argc; ++j) {
                content += argv[j];
                content += '\0';
            }
            writeTo(value, content);
        } else if (name == "pid") {
            writeTo(value, std::to_string(processId()));
        } else if (name == "signal") {
            std::cout.flush();
            std::raise(std::atoi(value.c_str()));
        } else if (name == "abort") {
            std::abort();
        } else if (name == "crash") {
            std::cout.flush();
            quietCrashes();
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        } else if (name == "lines") {
            const long count = std::atol(value.c_str());
            for (long line = 1; line <= count; ++line) std::cout << "line " << line << '\n';
            std::cout.flush();
        } else if (name == "stdio") {
            writeTo(value, stdioReport());
        } else if (name == "ignore") {
            if (!ignoreSignal(std::atoi(value.c_str()))) return 93;
        } else if (name == "trap") {
            if (!trapSignal(std::atoi(value.c_str()))) return 93;
        } else if (name == "cleanup") {
            const std::size_t colon = value.find(':');
            const int signal = waitForTrapped();
            if (signal == 0 || colon == std::string::npos) return 93;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::atol(value.substr(0, colon).c_str())));
            writeTo(value.substr(colon + 1), std::to_string(signal));
            return 0;
        } else if (name == "spawn") {
            if (!spawnSelf(value)) return 93;
        } else {
            std::cerr << "kvh_task: unknown action " << arg << std::endl;
            return 91;
        }
    }
    return 0;
}
