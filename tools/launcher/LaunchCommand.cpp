/*
 * Turns a LaunchCommand into option words and reads such words back, with the writer, the parser
 * and the help text drawing on one set of option names. Options come first, a bare "--" ends them,
 * and what follows is the tool's command, taken over word for word. Numbers are checked character
 * by character before they are converted. Apart from that exchange, jobserverMakeflags() rewrites
 * MAKEFLAGS for a tool that is given a jobserver.
 */
#include "tools/launcher/LaunchCommand.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "tools/launcher/ExitCodes.h"

namespace kv::launch {

namespace {

// A name ending in "=" is matched as a prefix and the rest of the word is its value; a name
// without it must be the whole word.
constexpr std::string_view kPosition = "--position=";
constexpr std::string_view kChannel = "--channel=";
constexpr std::string_view kSlots = "--slots=";
constexpr std::string_view kJobs = "--jobs=";
constexpr std::string_view kTaskTimeout = "--task-timeout=";
constexpr std::string_view kGrace = "--grace=";
constexpr std::string_view kRetries = "--retries=";
constexpr std::string_view kCaptureStderr = "--capture-stderr";
constexpr std::string_view kSlurm = "--slurm";
constexpr std::string_view kJobName = "--job-name=";
constexpr std::string_view kSrunArg = "--srun-arg=";
constexpr std::string_view kEnd = "--";

// substr() clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::size_t parseCount(std::string_view option, std::string_view value) {
    // Nine digits at most keep the value within 999999999, which fits 32 unsigned bits, so neither
    // stoul nor the narrowing of the retries count can overflow. Testing for digits first refuses
    // "-1" and "+3", which stoul would accept; "0" passes.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != value.npos) {
        throw std::invalid_argument("option '" + std::string(option) + "' needs a count, not '" +
                                    std::string(value) + "'");
    }
    return std::stoul(std::string(value));
}

double parseSeconds(std::string_view option, std::string_view value) {
    // Digits and at most one point: "60", "1.5" and ".5" pass, while "1.2.3" fails because its
    // first and last points differ. Signs, exponents, "inf" and "nan", which stod would take, are
    // refused as well.
    const bool plain = !value.empty() && value.find_first_not_of("0123456789.") == value.npos &&
                       value.find('.') == value.rfind('.') && value != ".";
    // The form is tested first, so stod is not called on a text without a digit.
    if (!plain || std::stod(std::string(value)) <= 0) {
        throw std::invalid_argument("option '" + std::string(option) +
                                    "' needs a number of seconds above 0, not '" +
                                    std::string(value) + "'");
    }
    return std::stod(std::string(value));
}

}  // namespace

std::string secondsText(double seconds) {
    // %f writes no exponent, which parseSeconds() would refuse.
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    // "0.5", "60": trailing zeros say nothing.
    std::string plain = text;
    // The point stops the stripping: "60.000000" becomes "60." and then "60", not "6", while
    // "0.500000" becomes "0.5".
    plain.erase(plain.find_last_not_of('0') + 1);
    if (plain.back() == '.') plain.pop_back();
    return plain;
}

std::vector<std::string> launchOptionWords(const LaunchCommand& launch) {
    std::vector<std::string> words;
    const auto add = [&](std::string_view option, const std::string& value) {
        words.push_back(std::string(option) + value);
    };
    // Fields at their defaults are left out, since the parser starts from the same defaults.
    // Position 3 with 2 retries gives "--position=3", "--retries=2", "--".
    if (launch.position != 0) add(kPosition, std::to_string(launch.position));
    if (!launch.channel.empty()) add(kChannel, launch.channel);
    if (!launch.slots.empty()) add(kSlots, launch.slots);
    if (launch.jobs != 0) add(kJobs, std::to_string(launch.jobs));
    if (launch.taskTimeout) add(kTaskTimeout, secondsText(*launch.taskTimeout));
    // Grace accompanies a time limit even at its default. Without a limit it is written only when
    // changed, because it also applies after a stop signal.
    if (launch.taskTimeout || launch.grace != LaunchCommand().grace) {
        add(kGrace, secondsText(launch.grace));
    }
    if (launch.retries != 0) add(kRetries, std::to_string(launch.retries));
    if (launch.captureStderr) words.emplace_back(kCaptureStderr);
    // The job name and srun's words are written only along with --slurm, as the parser refuses
    // them without it.
    if (launch.slurm) {
        words.emplace_back(kSlurm);
        // A step without a name is named after the tool by srun.
        if (!launch.jobName.empty()) add(kJobName, launch.jobName);
        for (const auto& arg : launch.srunArgs) add(kSrunArg, arg);
    }
    words.emplace_back(kEnd);
    return words;
}

LaunchCommand parseLaunchArguments(const std::vector<std::string>& args) {
    LaunchCommand launch;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Call this only once the prefix has matched: substr() throws when the start lies beyond
        // the word.
        const auto valueOf = [&](std::string_view option) { return arg.substr(option.size()); };
        // The first "--" ends the options, so a later one belongs to the tool's arguments.
        if (arg == kEnd) break;
        if (startsWith(arg, kPosition)) {
            launch.position = parseCount(kPosition, valueOf(kPosition));
        } else if (startsWith(arg, kChannel)) {
            launch.channel = valueOf(kChannel);
        } else if (startsWith(arg, kSlots)) {
            launch.slots = valueOf(kSlots);
        } else if (startsWith(arg, kJobs)) {
            launch.jobs = parseCount(kJobs, valueOf(kJobs));
        } else if (startsWith(arg, kTaskTimeout)) {
            launch.taskTimeout = parseSeconds(kTaskTimeout, valueOf(kTaskTimeout));
        } else if (startsWith(arg, kGrace)) {
            launch.grace = parseSeconds(kGrace, valueOf(kGrace));
        } else if (startsWith(arg, kRetries)) {
            launch.retries = static_cast<unsigned>(parseCount(kRetries, valueOf(kRetries)));
        } else if (arg == kCaptureStderr) {
            launch.captureStderr = true;
        } else if (arg == kSlurm) {
            launch.slurm = true;
        } else if (startsWith(arg, kJobName)) {
            launch.jobName = valueOf(kJobName);
        } else if (startsWith(arg, kSrunArg)) {
            // Repeats add up here, in their order; for the options with a single value the last
            // one wins.
            launch.srunArgs.emplace_back(valueOf(kSrunArg));
        } else {
            throw std::invalid_argument("unknown option '" + std::string(arg) + "'");
        }
    }
    // Catches a missing "--", where i equals args.size(), and a "--" with nothing behind it: for
    // {"--slurm", "--"} i is 1, and 2 >= 2 holds. Beyond this check the command has at least one
    // word.
    if (i + 1 >= args.size()) {
        throw std::invalid_argument("usage: KvLaunch [OPTION]... -- TOOL [ARGUMENT...]");
    }
    // Checked after the loop, because --slurm may come behind the options that need it.
    if (!launch.slurm && (!launch.jobName.empty() || !launch.srunArgs.empty())) {
        throw std::invalid_argument("--job-name and --srun-arg need --slurm");
    }
    launch.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
    return launch;
}

std::string launchHelpText() {
    const auto option = [](std::string_view word, std::string_view value,
                           std::string_view meaning) {
        std::string line = "  " + std::string(word) + std::string(value);
        // Pads to 26 characters so that the meanings line up: "  --position=N" has 14 and gets 12
        // spaces. A longer option still gets one space.
        line.resize(std::max<std::size_t>(line.size() + 1, 26), ' ');
        return line + std::string(meaning) + "\n";
    };
    return std::string(R"(Usage: KvLaunch [OPTION]... -- TOOL [ARGUMENT]...

KvLaunch is KvPeer's launcher: KvPeer starts it in place of a task's tool when a run needs what
KvTaskRunner's own start of a task cannot give (job slots, time limits, retries, Slurm job
steps, standard error in the output file). It runs TOOL with its ARGUMENTs under those
controls, tells KvPeer through the channel file how each attempt went, and ends as the tool's
last attempt ended: its exit code, its signal, or 124 after a time limit. It is not started by
hand; KvPeer writes its options into the profile it hands the runner.

Options (written by KvPeer):
)") + option(kPosition, "N", "the task's position in the profile") +
           option(kChannel, "FILE", "the file the launcher appends its events to") +
           option(kSlots, "FIFO", "take a job slot from this jobserver first") +
           option(kJobs, "N", "the -jN a tool that is make gets with the jobserver") +
           option(kTaskTimeout, "SECONDS", "stop an attempt that runs longer (SIGTERM, kill)") +
           option(kGrace, "SECONDS", "after a stop, before the kill (default 10)") +
           option(kRetries, "N", "run a failing tool again, up to N more times") +
           option(kCaptureStderr, "", "the tool's standard error joins its output") +
           option(kSlurm, "", "run the tool as a Slurm job step through srun") +
           option(kJobName, "NAME", "with --slurm: the job step's name") +
           option(kSrunArg, "WORD", "with --slurm: one more option for srun") +
           "  --help                  show this text and exit (as the only argument)\n"
           "\n"
           "Exit code: the tool's, or " +
           std::to_string(exitcodes::kBadCommandLine) + " for a bad command line,\n" +
           std::to_string(exitcodes::kTimedOut) + " after --task-timeout, " +
           std::to_string(exitcodes::kCannotStart) + " when the tool cannot be started.\n";
}

std::string jobserverMakeflags(std::string_view existing, std::size_t jobs, int readFd,
                               int writeFd) {
    const std::string ours = "-j" + std::to_string(jobs) +
                             " --jobserver-auth=" + std::to_string(readFd) + "," +
                             std::to_string(writeFd);
    std::string before;  // the flags
    std::string after;   // "--" and the variable definitions behind it, as they were
    bool definitions = false;
    for (std::size_t at = 0; at < existing.size();) {
        // Without a further space find() gives npos, which min() turns into the end of the text;
        // the next position then lies past the end and the loop stops.
        const std::size_t end = std::min(existing.find(' ', at), existing.size());
        const std::string_view word = existing.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        // From "--" on, every word is kept, even one that looks like a -j or jobserver word, since
        // it is part of a variable definition.
        if (!definitions && word == kEnd) definitions = true;
        if (definitions) {
            after += ' ';
            after += word;
            continue;
        }
        // An older jobserver's words would name descriptors this tool does not have.
        const bool jobsWord =
            word == "-j" ||
            (startsWith(word, "-j") && word.find_first_not_of("0123456789", 2) == word.npos);
        if (jobsWord || startsWith(word, "--jobserver-auth=") ||
            startsWith(word, "--jobserver-fds=")) {
            continue;
        }
        before += word;
        before += ' ';
    }
    // The new words must stand before "--", or make would not read them as flags. With 4 jobs on
    // descriptors 5 and 6, "k -j8 --jobserver-auth=3,4 -- CC=gcc" becomes "k -j4
    // --jobserver-auth=5,6 -- CC=gcc".
    return before + ours + after;
}

}  // namespace kv::launch
