/*
 * Gives the tests the system's error text and a captured program start, with one of two
 * implementations chosen at compile time by _WIN32. The Windows branch joins program and arguments
 * into one quoted command line; the other hands them over as a separate path and vector, so no
 * quoting is involved.
 */
#include "support/Platform.h"

#include <boost/process/args.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>
#include <system_error>

#include "platform/CommandLine.h"
#include "support/ProgramStart.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv::test {

namespace bp = boost::process;
namespace fs = boost::filesystem;

#ifdef _WIN32

std::string systemErrorText(int code) {
    char* buffer = nullptr;
    // FormatMessageA allocates the text itself and stores its address in buffer, hence the cast;
    // LocalFree must release it after the copy.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

bp::child startCaptured(const fs::path& exe, const std::vector<std::string>& args,
                        const fs::path& cwd, const fs::path& outFile, const fs::path& errFile) {
    // A lone string is taken as the whole command line, so a path with a blank must be quoted to
    // stay one word.
    std::string line = quoteArgument(exe.string());
    for (const std::string& arg : args) line += ' ' + quoteArgumentIfNeeded(arg);
    // The angle signs are redirection operators, not template brackets: input comes from null,
    // output goes to outFile.
    return bp::child(line, bp::start_dir = cwd.native(), bp::std_in<bp::null, bp::std_out> outFile,
                     bp::std_err > errFile);
}

#else

std::string systemErrorText(int code) { return std::system_category().message(code); }

bp::child startCaptured(const fs::path& exe, const std::vector<std::string>& args,
                        const fs::path& cwd, const fs::path& outFile, const fs::path& errFile) {
    return bp::child(bp::exe = exe.string(), bp::args = args, bp::start_dir = cwd.string(),
                     bp::std_in<bp::null, bp::std_out> outFile.string(),
                     bp::std_err > errFile.string());
}

#endif

}  // namespace kv::test
