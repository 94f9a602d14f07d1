/*
 * Turns KvPeer's arguments into an Options value, with UsageError for bad input, and builds the
 * help text. parseOptions walks the arguments once; a table ties each value-taking option to the
 * member it fills, while flags, --slurm and the profile are handled in the loop itself.
 * checkReportFiles is a separate step on the parsed result that looks at the file system, so that
 * no report lands on an input or on the other report.
 */
#include "tools/peer_cli/Options.h"

#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <utility>

#include "app/FailureStages.h"
#include "platform/ChildProcess.h"
#include "tools/peer_cli/SlurmProfile.h"

namespace kv::peercli {

namespace {

// Pairs an option's spelling with a pointer to the Options member that receives its value, so one
// piece of code in parseOptions stores them all and detects repeats. A further option of this kind
// needs a row in the table and its text in helpText().
struct ValueOption {
    const char* name;
    std::optional<std::string> Options::*field;
};

const ValueOption kValueOptions[] = {
    {"--instance", &Options::instance}, {"--runner", &Options::runner},
    {"--text", &Options::textFile},     {"--json", &Options::jsonFile},
    {"--junit", &Options::junitFile},
};

// Matches the whole name, so an abbreviation such as --js finds nothing. The result points into
// the static table and stays valid.
const ValueOption* findValueOption(const std::string& name) {
    for (const auto& option : kValueOptions) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

// "  255 profile check\n" and so on, with the codes as KvPeer's own parent sees them.
std::string failureCodes() {
    std::string text;
    for (const FailureStage& failure : kFailureStages) {
        std::string code = std::to_string(platform::exitCodeAsSeen(failure.code));
        // Right-aligns the code in five columns: "255" gets two spaces. The size test keeps the
        // unsigned subtraction from wrapping around for a longer code.
        code.insert(0, code.size() < 5 ? 5 - code.size() : 0, ' ');
        text += code + " " + failure.name + "\n";
    }
    return text;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
    Options options;
    // Tracked apart from options.profile, which holds a default, so a second profile is refused
    // even if the first one repeated that default.
    bool profileSeen = false;
    bool optionsEnded = false;
    auto takeProfile = [&](const std::string& arg) {
        if (profileSeen) throw UsageError("more than one profile given: '" + arg + "'");
        options.profile = arg;
        profileSeen = true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is an argument, not an option.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            takeProfile(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after the flag, so a bad argument behind --help still throws.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--no-status") {
            options.noStatus = true;
            continue;
        }
        const auto equals = arg.find('=');
        // The first '=' splits: --json=a=b gives the name --json and the value a=b. Without one,
        // `equals` is npos and substr yields the whole argument.
        const std::string name = arg.substr(0, equals);
        if (name == "--slurm") {
            // Its value is optional, so it is only ever given with '='.
            if (options.slurm) throw UsageError("option '--slurm' given twice");
            try {
                // A set but empty list means Slurm without extra options, unlike an unset field,
                // which means no Slurm. In "--slurm x" the x is left for the next round, which
                // takes it as the profile.
                options.slurm = equals == std::string::npos
                                    ? std::vector<std::string>{}
                                    : splitShellWords(arg.substr(equals + 1));
            } catch (const std::invalid_argument& e) {
                throw UsageError("option '--slurm': " + std::string(e.what()));
            }
            continue;
        }
        const ValueOption* option = findValueOption(name);
        if (option == nullptr) throw UsageError("unknown option '" + name + "'");
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else {
            if (i + 1 == args.size()) throw UsageError("option '" + name + "' needs a value");
            // Steps over the value so that the loop does not parse it again. It is taken whatever
            // it looks like: "--text -" works, and "--json --junit" names the JSON file "--junit".
            value = args[++i];
        }
        auto& field = options.*(option->field);
        // The field itself records that the option was seen, so a repeat is refused even with the
        // same value.
        if (field) throw UsageError("option '" + name + "' given twice");
        if (value.empty() && name != "--instance") {
            throw UsageError("option '" + name + "' needs a non-empty value");
        }
        field = std::move(value);
    }
    return options;
}

namespace {

namespace fs = boost::filesystem;

// First asks whether both names reach one existing file, which also catches links. Failing that,
// it compares the absolute paths, resolved as far as they exist, so out.json and ./out.json match
// before either is created. Paths that cannot be resolved count as different.
bool sameFile(const std::string& a, const std::string& b) {
    boost::system::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    // Names of files that do not exist yet: the same once their folders are resolved.
    const fs::path first = fs::weakly_canonical(fs::absolute(a), ec);
    if (ec) return false;
    const fs::path second = fs::weakly_canonical(fs::absolute(b), ec);
    return !ec && first == second;
}

}  // namespace

void checkReportFiles(const Options& options) {
    struct Named {
        const char* what;
        const std::optional<std::string>& file;
    };
    // Named refers to an optional instead of owning one, so the profile and the filtered text name
    // are held in locals that outlive both arrays.
    const std::optional<std::string> profile = options.profile;
    // "-" stands for standard input, which no report can overwrite, so it is treated like an
    // absent file.
    const std::optional<std::string> text =
        options.textFile && *options.textFile != "-" ? options.textFile : std::nullopt;
    const Named inputs[] = {{"the profile", profile}, {"the --text file", text}};
    const Named reports[] = {{"--json", options.jsonFile}, {"--junit", options.junitFile}};
    for (const Named& report : reports) {
        if (!report.file) continue;
        for (const Named& input : inputs) {
            if (input.file && sameFile(*report.file, *input.file)) {
                throw UsageError(std::string(report.what) + " names " + input.what + " ('" +
                                 *report.file + "'): the report would overwrite it");
            }
        }
    }
    // The loop above compares reports with inputs only; the two reports need a check against each
    // other.
    if (options.jsonFile && options.junitFile && sameFile(*options.jsonFile, *options.junitFile)) {
        throw UsageError("--json and --junit name the same file ('" + *options.jsonFile + "')");
    }
}

// The raw strings are the layout as printed, line breaks included. The list from failureCodes() is
// spliced between them, and each of its lines brings its own newline.
std::string helpText() {
    return R"(Usage: KvPeer [OPTIONS] [PROFILE]

Runs the tasks of PROFILE (default KvProfile.xml) with KvTaskRunner and shows every task as it
ends: its position, id, exit code, the seconds since the start, and its caption; failures are
marked FAILED. A summary line (tasks reported, failed, elapsed) closes the run. KvPeer creates the
runner's two shared-memory segments, starts the runner in the current directory with the profile
and the instance name, hands it the lines to print, and removes the segments on every way out
(also after Ctrl-C or SIGTERM, which it passes on to the runner and its tasks).

Options:
  --instance NAME  name the shared-memory segments NAME-KvTaskRunner and
                   NAME-OutputSharedBuffer (default: a fresh KvPeer-PID-RANDOM)
  --runner PATH    the KvTaskRunner program to start (default: the one beside KvPeer)
  --text FILE      relay the text of FILE ('-': standard input) too, as it is read; the run
                   is closed once the text has reached its end
  --json FILE      write one JSON object per report, as reports arrive:
                   {"position", "id", "caption", "exitCode", "seconds", "lastTask"}
  --junit FILE     write a JUnit XML report when the run ends: one testcase per reported
                   task, a failure for each non-zero exit code, an error when the runner failed
                   (both files are written aside and moved into place when complete; a
                   report file may not be the profile or the --text file, nor a symbolic link)
  --slurm[=SRUN-OPTIONS]
                   run every task as one Slurm job step through srun (POSIX only): the job
                   is named after the task's id, SRUN-OPTIONS (split like a shell's words,
                   e.g. --slurm='--partition=ci --time=10') go to srun; tools and the working
                   directory must be reachable on the compute nodes
  --no-status      no live status line at the bottom of a terminal (reported, failed,
                   seconds so far; it is shown only when standard output is a terminal)
  -h, --help       show this text and exit

Exit code: the runner's own, which is the number of failed tasks, or a failure code of the
runner, whose stage is named on standard error:
)" + failureCodes() +
           R"(KvPeer's own failures: 2 for a bad command line, 125 when it cannot set up the run
(segments, output files, the runner's start). After Ctrl-C or SIGTERM it ends by that signal.
)";
}

}  // namespace kv::peercli
