/*
 * Turns the command line into an Options value and refuses with a UsageError what does not fit.
 * Tables tie option names to members of Options or to limits, and parseOptions walks the
 * arguments, looks each name up and treats the value by the table that held it. It judges the
 * words alone; checkReportFiles then asks the file system whether a report would land on an input
 * or on another report, and checkJobsFit holds -j against limits its caller has measured, so both
 * need Options already parsed. The texts of --help and --version are built here too.
 */
#include "tools/kvpeer/options/Options.h"

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/FailureStages.h"
#include "platform/ChildProcess.h"
#include "tools/kvpeer/launch/LaunchProfile.h"
#include "tools/kvpeer/run/SlotPool.h"
#include "tools/launcher/ExitCodes.h"

namespace kv::kvpeer {

namespace {

// The help text spells this 40 out by hand, so the two must change together.
constexpr std::size_t kDefaultOutputLines = 40;

struct ValueOption {
    const char* name;
    // A pointer to member: the table names the field once, and parseOptions stores through it for
    // whichever Options it is filling.
    std::optional<std::string> Options::*field;
};

// A new option with a plain string value needs only a row here and its field, unless it writes a
// report: then the refusal of "-" in parseOptions and the list in checkReportFiles need it too.
const ValueOption kValueOptions[] = {
    {"--instance", &Options::instance}, {"--runner", &Options::runner},
    {"--text", &Options::textFile},     {"--json", &Options::jsonFile},
    {"--junit", &Options::junitFile},   {"--trace", &Options::traceFile},
    {"--html", &Options::htmlFile},     {"--rerun-failed", &Options::rerunFailed},
};

// Options without a value.
struct FlagOption {
    const char* name;
    bool Options::*field;
};

// These are matched against the whole argument, so "--list=x" finds no row here and ends as an
// unknown option.
const FlagOption kFlagOptions[] = {
    {"--no-status", &Options::noStatus},
    {"--version", &Options::version},
    {"--list", &Options::list},
    {"--stop-on-failure", &Options::stopOnFailure},
    {"--capture-stderr", &Options::captureStderr},
};

// Options that may be given more than once, each value added to a list.
struct ListOption {
    const char* name;
    std::vector<std::string> Options::*field;
};

// These bypass the check for options given twice; values are kept in the order typed.
const ListOption kListOptions[] = {
    {"--select", &Options::select},
    {"--exclude", &Options::exclude},
};

// Options whose value is a count; the short form -jN is taken apart before.
struct CountOption {
    const char* name;
    // The largest value accepted. parseCount also stops at 9 digits, so a bound above 999999999
    // would have no effect.
    std::size_t most;
    bool rangeSaid;  // whether a message names the range
};

// The bound of --retries is the largest 9-digit number, which also fits the 32-bit unsigned it is
// cast to later.
const CountOption kCountOptions[] = {
    {"--jobs", kMostJobSlots, true},
    {"--retries", 999999999, false},
};

// One lookup for every table: Option may be any type with a `name`, and N is deduced from the
// array, so a table can grow without a count to keep in step.
template <class Option, std::size_t N>
const Option* findOption(const Option (&table)[N], const std::string& name) {
    for (const auto& option : table) {
        if (name == option.name) return &option;
    }
    // No match is no error yet: parseOptions asks several tables in turn and refuses a name only
    // when none of them has it.
    return nullptr;
}

// Options whose value is a number of seconds.
struct SecondsOption {
    const char* name;
    // Zero has a meaning for --grace (no time to end) and --progress-every (no lines), but not as
    // a time limit.
    bool zeroAllowed;
};

const SecondsOption kSecondsOptions[] = {
    {"--timeout", false},
    {"--grace", true},
    {"--progress-every", true},
    {"--task-timeout", false},
};

// About thirty years: beyond any run, and the clock arithmetic stays within range.
constexpr double kMostSeconds = 1e9;

// Whether `value` is a number as strtod reads one whole: digits, a point, an exponent.
bool anyDecimal(const std::string& value) {
    // The character check comes first because strtod alone would also take leading blanks, "inf",
    // "nan" and hexadecimal numbers.
    if (value.empty() || value.find_first_not_of("0123456789.eE+-") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    // strtod stops at the first character it cannot use: of "1e" it reads only the "1", so `end`
    // falls short of the end and the value is no number.
    return end == value.c_str() + value.size();
}

// A plain decimal such as "30" or "1.5"; no sign, exponent or suffix.
double parseSeconds(const std::string& name, const std::string& value, bool zeroAllowed) {
    // Both lambdas build the error and leave the throw to the caller, so each way out below still
    // reads as a throw.
    const auto bad = [&] {
        return UsageError("option '" + name + "' needs a number of seconds" +
                          (zeroAllowed ? "" : " above 0") + ", not '" + value + "'");
    };
    const auto tooLarge = [&] {
        return UsageError("option '" + name + "' is too large: at most " +
                          std::to_string(static_cast<long>(kMostSeconds)) + " seconds, not '" +
                          value + "'");
    };
    // Counted over the whole value so that the shape can be judged after the loop: "5." and ".5"
    // pass, "." has no digit and "1.2.3" has two points.
    std::size_t digits = 0;
    std::size_t points = 0;
    for (const char c : value) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            // "1e300" is no plain decimal, but a number far beyond the bound is told as such.
            if (anyDecimal(value) && !(std::strtod(value.c_str(), nullptr) <= kMostSeconds)) {
                // "1e300" gets here by its 'e' and is above 1e9, so it is told as too large. "1e3"
                // is only 1000 and "-5" is below the bound, so both fall through to the message
                // about the form.
                throw tooLarge();
            }
            throw bad();
        }
    }
    if (digits == 0 || points > 1) throw bad();
    // strtod, not stod: a decimal beyond a double's range reads as infinity, not as a throw.
    const double seconds = std::strtod(value.c_str(), nullptr);
    // This tests the value, not the text, so "0", "0.0" and a decimal so small that it reads as
    // zero are all refused alike.
    if (!zeroAllowed && seconds <= 0) throw bad();
    // Written as a negated <= so that anything not provably within the bound is refused, infinity
    // included.
    if (!(seconds <= kMostSeconds)) throw tooLarge();
    return seconds;
}

// A count from 0 to option.most, in at most 9 digits.
std::size_t parseCount(const CountOption& option, const std::string& shown,
                       const std::string& value) {
    // Checked before stoul, which would accept a sign or leading blanks and throw its own
    // exception on an empty value.
    const bool digitsOnly =
        !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    // The length is tested before the conversion: 9 digits fit an unsigned long on every platform,
    // so stoul cannot throw here. Leading zeros count as digits, so "0000000001" is refused
    // although it is 1.
    if (digitsOnly && value.size() <= 9 && std::stoul(value) <= option.most) {
        return std::stoul(value);
    }
    // Only a value made of digits can be out of range; "-j x" is told that it is no whole number,
    // without the range.
    if (digitsOnly && option.rangeSaid) {
        throw UsageError("option '" + shown + "' needs a whole number from 0 to " +
                         std::to_string(option.most) + ", not '" + value + "'");
    }
    throw UsageError("option '" + shown + "' needs a whole number, not '" + value + "'");
}

// The limit of 9 digits keeps stoul from overflowing, and "--output-on-failure=" arrives here as
// an empty value and is refused.
std::size_t parseLineCount(const std::string& name, const std::string& value) {
    const bool digitsOnly = !value.empty() && value.size() <= 9 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
    // The order matters: stoul runs only once the value is known to be digits, and would throw on
    // anything else.
    if (!digitsOnly || std::stoul(value) == 0) {
        throw UsageError("option '" + name + "' needs a number of lines above 0, not '" + value +
                         "'");
    }
    return std::stoul(value);
}

// "  255 profile check\n" and so on, with the codes as KvPeer's own parent sees them.
std::string failureCodes() {
    std::string text;
    for (const FailureStage& failure : kFailureStages) {
        std::string code = std::to_string(platform::exitCodeAsSeen(failure.code));
        // Right-aligns the code in 5 columns: "255" gets 5 - 3 = 2 spaces. The comparison keeps
        // the unsigned subtraction from wrapping when a code is longer than 5 characters.
        code.insert(0, code.size() < 5 ? 5 - code.size() : 0, ' ');
        text += code + " " + failure.name + "\n";
    }
    return text;
}

}  // namespace

// Each argument runs through the checks in a fixed order: -j rewritten, profile, "--", help,
// flags, options with an optional value, options that need one. Each step but the rewriting ends
// in `continue` or a throw, so a later one may rely on the earlier ones not having matched. The
// first mistake throws and nothing of the Options is returned.
Options parseOptions(const std::vector<std::string>& args) {
    Options options;
    // Holds the long names of the options allowed once. Flags and --help may be repeated, since
    // setting them again changes nothing.
    std::set<std::string> seen;
    // Kept apart from options.profile, so that an empty argument still counts as a profile given
    // and a second one is refused.
    bool profileSeen = false;
    bool optionsEnded = false;
    auto takeProfile = [&](const std::string& arg) {
        if (profileSeen) throw UsageError("more than one profile given: '" + arg + "'");
        options.profile = arg;
        profileSeen = true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // make's forms: -j N and -jN, named in messages as typed.
        bool shortJobs = false;
        // "-j8" becomes "--jobs=8" and then takes the path of every long option. As the name is
        // then --jobs in either form, "-j 4 --jobs 8" is found to be given twice.
        if (!optionsEnded && arg.size() > 2 && arg.compare(0, 2, "-j") == 0) {
            arg = "--jobs=" + arg.substr(2);
            shortJobs = true;
        } else if (!optionsEnded && arg == "-j") {
            arg = "--jobs";
            shortJobs = true;
        }
        // A lone "-" is an argument, not an option.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            // After "--" every argument lands here, even one that starts with '-', so a profile
            // may have such a name; an empty argument comes here too.
            takeProfile(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (const FlagOption* flag = findOption(kFlagOptions, arg)) {
            options.*(flag->field) = true;
            continue;
        }
        // Without a '=' this is npos, and substr(0, npos) is the whole argument. Only the first
        // '=' splits, so "--slurm=--time=10" keeps "--time=10" as its value.
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (name == "--slurm") {
            // Its value is optional, so it is only ever given with '='.
            if (options.slurm) throw UsageError("option '--slurm' given twice");
            // An engaged but empty list means --slurm without srun options, which differs from no
            // --slurm at all. That is why the test for a second one can look at options.slurm
            // itself.
            try {
                options.slurm = equals == std::string::npos
                                    ? std::vector<std::string>{}
                                    : splitShellWords(arg.substr(equals + 1));
            } catch (const std::invalid_argument& e) {
                // Turned into a UsageError so that words that cannot be split are reported like
                // any other mistake on the command line.
                throw UsageError("option '--slurm': " + std::string(e.what()));
            }
            continue;
        }
        if (name == "--output-on-failure") {
            // The value is optional, so it is only ever taken from "=LINES": a following
            // argument may be the profile.
            if (!seen.insert(name).second) throw UsageError("option '" + name + "' given twice");
            options.outputOnFailure = equals == std::string::npos
                                          ? kDefaultOutputLines
                                          : parseLineCount(name, arg.substr(equals + 1));
            continue;
        }
        // All the tables are asked before any value is taken, so an unknown name is reported as
        // such and not as an option lacking its value.
        const SecondsOption* secondsOption = findOption(kSecondsOptions, name);
        const ValueOption* option = findOption(kValueOptions, name);
        const ListOption* listOption = findOption(kListOptions, name);
        const CountOption* countOption = findOption(kCountOptions, name);
        if (option == nullptr && secondsOption == nullptr && listOption == nullptr &&
            countOption == nullptr) {
            throw UsageError("unknown option '" + name + "'");
        }
        // Messages use the spelling typed, while the lookups and `seen` keep to the long name.
        const std::string shown = shortJobs ? "-j" : name;
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else {
            if (i + 1 == args.size()) throw UsageError("option '" + shown + "' needs a value");
            // Steps over the value, so the loop does not see it as an argument. It is taken
            // whatever it looks like: "--text -" works, and "--json --list" names a file "--list".
            value = args[++i];
        }
        // Must stay ahead of the insertion into `seen`, which would refuse the second --select.
        if (listOption != nullptr) {
            if (value.empty()) throw UsageError("option '" + name + "' needs a non-empty value");
            (options.*(listOption->field)).push_back(value);
            continue;
        }
        if (!seen.insert(name).second) throw UsageError("option '" + shown + "' given twice");
        // Ahead of the check for an empty value: parseCount refuses an empty one itself, with the
        // message about a whole number.
        if (countOption != nullptr) {
            const std::size_t count = parseCount(*countOption, shown, value);
            if (name == "--jobs") {
                options.jobs = count;
                // Remembered for checkJobsFit, whose message comes later and should name the
                // option as it was typed.
                options.jobsOption = shown;
            }
            if (name == "--retries") options.retries = static_cast<unsigned>(count);
            continue;
        }
        // An empty --instance is let through from here as a given but empty name; for the others
        // an empty value could name no file and no number.
        if (value.empty() && name != "--instance") {
            throw UsageError("option '" + name + "' needs a non-empty value");
        }
        if (secondsOption != nullptr) {
            const double seconds = parseSeconds(name, value, secondsOption->zeroAllowed);
            if (name == "--timeout") options.timeoutSeconds = seconds;
            if (name == "--grace") options.graceSeconds = seconds;
            if (name == "--progress-every") options.progressEverySeconds = seconds;
            if (name == "--task-timeout") options.taskTimeoutSeconds = seconds;
            continue;
        }
        if (value == "-" &&
            (name == "--json" || name == "--junit" || name == "--trace" || name == "--html")) {
            // Standard output carries the run's own lines, which a report would be mixed into.
            throw UsageError("option '" + name +
                             "' cannot write to standard output, which carries the run's lines; "
                             "name a file (./- for a file named '-')");
        }
        // `option` cannot be null here: some table had the name, and the list, count and seconds
        // options have all left the loop body by now.
        options.*(option->field) = std::move(value);
    }
    return options;
}

namespace {

namespace fs = boost::filesystem;

// Errors count as "not the same": a path that cannot be resolved is no reason to refuse the
// command line here.
bool sameFile(const std::string& a, const std::string& b) {
    boost::system::error_code ec;
    // Compares the files themselves, so two links to one file are found equal whatever their
    // names. It fails when a file is missing, and the comparison by name below takes over.
    if (fs::equivalent(a, b, ec) && !ec) return true;
    // Names of files that do not exist yet: the same once their folders are resolved.
    const fs::path first = fs::weakly_canonical(fs::absolute(a), ec);
    if (ec) return false;
    const fs::path second = fs::weakly_canonical(fs::absolute(b), ec);
    // With neither file there yet, "r.json" and "./r.json" both resolve to the same absolute path
    // and are equal.
    return !ec && first == second;
}

}  // namespace

// Meant to run before any report is opened for writing, as a clash found later could already have
// cost an input.
void checkReportFiles(const Options& options) {
    struct Named {
        const char* what;
        // A reference, so what it is bound to must outlive the arrays below; hence the named
        // locals for the profile and the text.
        const std::optional<std::string>& file;
    };
    const std::optional<std::string> profile = options.profile;
    // "-" means standard input here. Left in, it would be compared as a file named "-", and
    // "--json ./-" would be refused for no reason.
    const std::optional<std::string> text =
        options.textFile && *options.textFile != "-" ? options.textFile : std::nullopt;
    const Named inputs[] = {{"the profile", profile}, {"the --text file", text}};
    const Named reports[] = {{"--json", options.jsonFile},
                             {"--junit", options.junitFile},
                             {"--trace", options.traceFile},
                             {"--html", options.htmlFile}};
    for (const Named& report : reports) {
        if (!report.file) continue;
        for (const Named& input : inputs) {
            if (input.file && sameFile(*report.file, *input.file)) {
                throw UsageError(std::string(report.what) + " names " + input.what + " ('" +
                                 *report.file + "'): the report would overwrite it");
            }
        }
    }
    for (std::size_t a = 0; a < std::size(reports); ++a) {
        // Starting at a + 1 compares each pair once and no report with itself: the four give 3 + 2
        // + 1 = 6 pairs.
        for (std::size_t b = a + 1; b < std::size(reports); ++b) {
            if (reports[a].file && reports[b].file &&
                sameFile(*reports[a].file, *reports[b].file)) {
                throw UsageError(std::string(reports[a].what) + " and " + reports[b].what +
                                 " name the same file ('" + *reports[a].file + "')");
            }
        }
    }
}

std::string versionText() { return std::string("KvPeer ") + KV_VERSION + "\n"; }

// A limit that is not known (nullopt) is not checked, so a system that does not tell its figures
// does not stop a run.
void checkJobsFit(const Options& options, const ProcessRoom& room,
                  std::optional<std::size_t> openFiles) {
    // 0 means no job slots, so neither limit applies.
    if (options.jobs == 0) return;
    const std::string option = "option '" + options.jobsOption + "'";
    if (openFiles && *openFiles < kDescriptorsUnderJobs) {
        throw UsageError(option + " needs " + std::to_string(kDescriptorsUnderJobs) +
                         " open files in each process of the run, and RLIMIT_NOFILE allows " +
                         std::to_string(*openFiles));
    }
    const std::optional<std::size_t> free = room.room();
    if (free && runProcessesUnderJobs(options.jobs) > *free) {
        // Finds the largest N that would fit, for the message. With room for 100 processes, 2N +
        // 64 gives 18 (36 + 64 = 100), so "-j 20", needing 104, is told "from 0 to 18". With room
        // for fewer than 66 it stays 0. It counts up from 0, which relies on the need growing with
        // N.
        std::size_t most = 0;
        while (most < kMostJobSlots && runProcessesUnderJobs(most + 1) <= *free) ++most;
        throw UsageError(option + " needs a whole number from 0 to " + std::to_string(most) +
                         " here, not '" + std::to_string(options.jobs) +
                         "': with N job slots a run may hold 2N + 64 processes, and there is "
                         "room for " +
                         std::to_string(*free) + " (" + room.figures() + ")");
    }
}

// Gives the first such option in this order, for a message, or null when none was given. Jobs and
// retries of 0 ask nothing of the launcher and do not count, and -j is named in its short form
// however it was typed.
const char* optionNeedingLauncher(const Options& options) {
    if (options.slurm) return "--slurm";
    if (options.jobs != 0) return "-j";
    if (options.taskTimeoutSeconds) return "--task-timeout";
    if (options.retries != 0) return "--retries";
    if (options.captureStderr) return "--capture-stderr";
    return nullptr;
}

std::string helpText() {
    // The raw strings are broken off wherever an exit code belongs, so the codes shown follow the
    // constants. Line breaks and spaces inside them are printed as they stand, and a closing
    // parenthesis directly before a double quote would end the string early.
    return R"(Usage: KvPeer [OPTIONS] [PROFILE]

Runs the tasks of PROFILE (default KvProfile.xml) with KvTaskRunner and shows every task as it
ends: its position, id, exit code (or, on POSIX, the signal that ended it), the seconds since the
start, and its caption; failures are marked FAILED. A summary closes the run: tasks reported,
failed, elapsed, then one line per failed task with its output file. KvPeer creates the runner's
two shared-memory segments, starts the runner in the current directory with the profile and the
instance name, hands it the lines to print, and removes the segments on every way out (also
after Ctrl-C or SIGTERM, which it passes on to the run; on Windows after Ctrl-C or Ctrl-Break,
which it passes on through the runner's stop event, and the console's close).

Options:
  --instance NAME  name the shared-memory segments NAME-KvTaskRunner and
                   NAME-OutputSharedBuffer (default: a fresh KvPeer-PID-RANDOM)
  --runner PATH    the KvTaskRunner program to start (default: the one beside KvPeer, else
                   in ../libexec/kvtaskrunner/ from KvPeer's folder, where installed)
  --text FILE      relay the text of FILE ('-': standard input) too, as it is read; the run
                   is closed once the text has reached its end
  --json FILE      write one JSON object per line as reports arrive ("record": "report",
                   with position, id, caption, exitCode, seconds, lastTask, output), one per
                   task never reported ("unreported": timed out, interrupted or never
                   reported), and last a
                   "summary" (reported, failed, elapsed, how the run ended, KvPeer's exit
                   code)
  --junit FILE     write a JUnit XML report when the run ends: one testcase per task with its
                   output file (its last 1 MiB) as system-out, a failure for each non-zero
                   exit code, an error for each task cut off and when the runner failed
  --trace FILE     write the run as trace events when it ends (open it in Perfetto's UI):
                   one event per task with its outcome, a row per task running at once, a
                   counter of the tasks running
  --html FILE      write the run as one self-contained HTML page when it ends: summary,
                   timeline, the last 64 KiB of each failed task's output, a sortable table
                   (report files are written aside and moved into place when complete;
                   they replace only an empty file or a report of their kind, never a link,
                   the profile or the --text file)
  --slurm[=SRUN-OPTIONS]
                   run every task as one Slurm job step through srun (POSIX only): the job
                   is named after the task's id, SRUN-OPTIONS (split like a shell's words,
                   e.g. --slurm='--partition=ci --time=10') go to srun; tools and the working
                   directory must be reachable on the compute nodes
  --list           print each task that would run (position, id, tool, caption) and run
                   nothing; with --select, --exclude and --rerun-failed, only those chosen
  --select REGEX   run only the tasks whose id REGEX (ECMAScript) matches somewhere; may be
                   given again for more; tasks without an id are then left out
  --exclude REGEX  leave out the tasks whose id REGEX matches; may be given again
  --rerun-failed JSON-FILE
                   run only the tasks that failed, timed out or were not reported in the
                   earlier run whose --json report is JSON-FILE (of this same profile, as
                   its recorded digest shows); says so when there is nothing to rerun
  --stop-on-failure
                   end the run at the first failed report, as --timeout does; the tasks not
                   reported by then are recorded as interrupted
  -j N, --jobs N   run at most N tasks' tools at once (POSIX only); the slots are a GNU make
                   jobserver that a task that is make shares (MAKEFLAGS), and under make -j
                   they are that make's own; 0 (the default): every task at once; at most
                   65535, and only as many as the room for the run's 2N + 64 processes
                   (RLIMIT_NPROC, pids cgroups, free process numbers) allows
  --task-timeout SECONDS
                   stop a task whose tool runs longer than SECONDS (SIGTERM, --grace, kill)
                   and record it as timed out (POSIX only)
  --retries N      run a failing task again, up to N more times; one that passes later is
                   reported as passed and flaky, with its attempts (POSIX only)
  --capture-stderr send each task's standard error to its output file too (POSIX only)
  --output-on-failure[=LINES]
                   after the report line of a failed task, show the last LINES (default 40)
                   lines of its output file (of the tasks a cut-off run stopped, before the
                   summary); only a regular file is read, never through a link
  --timeout SECONDS
                   end the run once it has taken SECONDS, as Ctrl-C would; the tasks not
                   reported by then are recorded as timed out, and KvPeer exits with )" +
           std::to_string(exitcodes::kTimedOut) + R"(
                   (POSIX: SIGTERM to the runner, which passes it on to its tasks; Windows:
                   the runner's stop event, on which it ends its tasks at once)
  --grace SECONDS  after passing a stop request on, give every process of the run up to
                   SECONDS (default 10) to end before killing what is left (POSIX: SIGKILL
                   to the runner's process group; Windows: the run's job is ended; a second
                   Ctrl-C or Ctrl-Break, or the console's close, ends it at once)
  --progress-every SECONDS
                   when standard output is not a terminal, print a progress line (elapsed,
                   the ids still running) every SECONDS (default 30; 0: never)
  --no-status      no live status line at the bottom of a terminal (reported, failed,
                   seconds so far, ids still running; shown only when standard output is a
                   terminal)
  --version        show KvPeer's version and exit
  -h, --help       show this text and exit

Tasks without an Id are never reported: KvPeer cannot tell when they end. On Windows the
options marked POSIX only (they need the launcher, KvLaunch) and --slurm are refused.

Exit code: the runner's own, which is the number of failed tasks (on POSIX at most 235), or a
failure code of the runner, whose stage is named on standard error:
)" + failureCodes() +
           "KvPeer's own: " + std::to_string(exitcodes::kBadCommandLine) +
           R"( for a bad command line (also a report file name that holds a file of another
kind, a link or a folder), )" +
           std::to_string(exitcodes::kSetupFailed) +
           R"( when it cannot set up the run (segments, output files, the
runner's start) or when only a report file could not be written, )" +
           std::to_string(exitcodes::kTimedOut) + R"( when --timeout ended the
run. After Ctrl-C or SIGTERM it ends by that signal; a second one ends the run at once
(Windows: after Ctrl-C, Ctrl-Break or the console's close, with STATUS_CONTROL_C_EXIT).
)";
}

}  // namespace kv::kvpeer
