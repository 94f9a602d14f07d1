/*
 * Answers the tests' questions about processes through signals, waitid and the stat file under
 * /proc. A process counts as ended while it is still a zombie, and nothing here reaps one.
 */
#include "support/Platform.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <sstream>
#include <system_error>

#include "support/TestSupport.h"

namespace kv::test {

std::string systemErrorText(int code) { return std::system_category().message(code); }

long parentOf(long pid) {
    try {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may itself hold blanks or ')', so fields are
        // counted from the last ')'. In "7 (a) b) S 3" the state is S and the parent 3.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        return parent;
    } catch (const std::exception&) {
        return 0;
    }
}

bool processGone(long pid) {
    // Signal 0 only probes; a refusal for lack of permission still means that the process exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    try {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    } catch (const std::exception&) {
        // The process vanished between the probe and the read.
        return true;
    }
}

bool childEnded(long pid) {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the child still runs; si_pid then stays 0, so it
    // must be compared.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == static_cast<pid_t>(pid);
}

void endProcess(long pid, unsigned) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

}  // namespace kv::test
