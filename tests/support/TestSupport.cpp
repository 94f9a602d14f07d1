/*
 * Gives tests their scratch directories, unique names, file helpers and a way to run programs with
 * their output captured. A started program writes its standard output and error to files in a
 * temporary directory of its own. Finishing it polls until it ends or the limit passes, then reads
 * those files back, so output is available even from a program that had to be terminated. Line
 * ends are normalised on reading, while the raw standard output is kept beside the normalised
 * text.
 */
#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/replace.hpp>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/environment.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "runner/TaskLaunch.h"
#include "support/Platform.h"
#include "tools/kvpeer/system/Litter.h"

namespace kv::test {

namespace {

// Atomic, so threads of one process asking for a name at the same moment get different numbers.
std::atomic<unsigned> counter{0};

std::string processTag() {
    // The test binary's own id, so that parallel test processes never pick the same names.
    static const std::string tag = [] {
        std::ostringstream s;
        s << boost::this_process::get_id();
        return s.str();
    }();
    return tag;
}

// What a program wrote to a standard stream. A Windows program writes each line end as CR LF;
// taken back to '\n' (the exact inverse of that translation), its text compares as on POSIX.
std::string asText(std::string text) {
    if (kCrLfLineEnds) boost::algorithm::replace_all(text, "\r\n", "\n");
    return text;
}

}  // namespace

TempDir::TempDir() {
    dir = fs::temp_directory_path() / fs::unique_path("kvtest-%%%%-%%%%-%%%%");
    fs::create_directories(dir);
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor; the
    // directory then stays behind.
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
}

fs::path binDir() { return boost::dll::program_location().parent_path(); }

fs::path programPath(const std::string& name) {
    fs::path p = binDir() / name;
    // The suffix is added only when the bare name is not there. The result may still not exist;
    // that shows when it is started.
    if (!fs::exists(p)) p += KV_EXE_SUFFIX;
    return p;
}

std::string uniqueInstanceName(const std::string& tag) {
    std::ostringstream s;
    s << "kvt-" << tag << '-' << processTag() << '-' << counter.fetch_add(1) << '-'
      << fs::unique_path("%%%%%%").string();
    return s.str();
}

int failureExit(Stage stage) { return exitCodeAsSeen(failureStage(stage).code); }

std::string failurePrefix(Stage stage) { return failureStage(stage).prefix; }

void writeFile(const fs::path& path, const std::string& content) {
    // Binary mode keeps '\n' and every other byte as given, which tests comparing exact bytes rely
    // on.
    fs::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path.string());
    f << content;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // A final line end adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", ""
    // and "b".
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string readFile(const fs::path& path) {
    fs::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // An empty file sets the fail bit of `s` here, which does no harm: str() still returns "".
    s << f.rdbuf();
    return s.str();
}

std::string utf8Of(char32_t code) {
    const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    if (code < 0x80) return std::string(1, byte(code));
    if (code < 0x800) return {byte(0xC0 | (code >> 6)), byte(0x80 | (code & 0x3F))};
    if (code < 0x10000) {
        // For example 0x20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
        return {byte(0xE0 | (code >> 12)), byte(0x80 | ((code >> 6) & 0x3F)),
                byte(0x80 | (code & 0x3F))};
    }
    return {byte(0xF0 | (code >> 18)), byte(0x80 | ((code >> 12) & 0x3F)),
            byte(0x80 | ((code >> 6) & 0x3F)), byte(0x80 | (code & 0x3F))};
}

std::vector<std::string> nulFields(const fs::path& path) {
    const std::string content = readFile(path);
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    // Each NUL closes a field, so empty fields are kept and text after the last NUL is dropped:
    // "a\0\0b" gives "a" and "".
    for (auto end = content.find('\0'); end != std::string::npos;
         start = end + 1, end = content.find('\0', start)) {
        fields.push_back(content.substr(start, end - start));
    }
    return fields;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // One last look, since the condition may have come true during the sleep; even a limit of
        // zero tests it.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The order of members matters: the paths are built from captureDir, and child, declared last, is
// destroyed first, so the program has ended before its capture directory is removed.
struct StartedProgram::Impl {
    TempDir captureDir;
    fs::path outFile = captureDir / "stdout";
    fs::path errFile = captureDir / "stderr";
    platform::ChildProcess child;
};

StartedProgram::StartedProgram(const fs::path& exe, const std::vector<std::string>& args,
                               const fs::path& cwd)
    : impl(std::make_unique<Impl>()) {
    platform::LaunchOptions options;
    options.startDir = cwd;
    options.in = platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::file(impl->outFile);
    options.err = platform::StreamTarget::file(impl->errFile);
    impl->child = platform::ChildProcess(exe, args, options);
}

// The child's destructor ends a program that still runs.
StartedProgram::~StartedProgram() = default;

bool StartedProgram::running() {
    std::error_code ec;
    return impl->child.running(ec);
}

long StartedProgram::id() const noexcept { return impl->child.id(); }

ProcessResult StartedProgram::finish(std::chrono::milliseconds limit) {
    ProcessResult result;
    // On a timeout the program is ended and waited for before its files are read, and -999 marks
    // the result in place of an exit status.
    if (!waitFor([this] { return !running(); }, limit)) {
        impl->child.terminate();
        impl->child.wait();
        result.exitCode = -999;
    } else {
        result.exitCode = impl->child.exitStatus();
    }
    result.rawOut = readFile(impl->outFile);
    result.out = asText(result.rawOut);
    const std::string err = asText(readFile(impl->errFile));
    const std::string litter = "KvPeer: " + std::string(kvpeer::kLitterRemoved);
    // Sorts standard error line by line: lines starting with the litter notice go to litterLine,
    // the rest to err, each with its line end.
    for (std::size_t at = 0; at < err.size();) {
        // Without a further '\n', find gives npos and the minimum picks the last byte, so `end`
        // becomes err.size(). For "a\nb" the ends are 2 and 3.
        const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        const std::string_view line(err.data() + at, end - at);
        (line.rfind(litter, 0) == 0 ? result.litterLine : result.err) += line;
        at = end;
    }
    return result;
}

// The program may still be writing, so the text can stop in the middle of a line.
std::string StartedProgram::outputSoFar() const { return asText(readFile(impl->outFile)); }

ProcessResult runProgram(const fs::path& exe, const std::vector<std::string>& args,
                         const fs::path& cwd, std::chrono::milliseconds limit) {
    // The capture directory goes when `program` does, on return; the result holds its own copies
    // of the text.
    StartedProgram program(exe, args, cwd);
    return program.finish(limit);
}

std::string helperLine(const std::string& params, const std::string& caption) {
    return composeTaskCommandLine(programPath("kvh_task"), params, caption);
}

// Waits without a limit, so `line` must name a program that ends by itself.
int runToEnd(const std::string& line, const fs::path& dir, const platform::StreamTarget& out) {
    platform::ChildProcess child(line, dir, out);
    child.wait();
    return child.exitStatus();
}

}  // namespace kv::test
