/*
 * Decides which tasks of a profile run, as vectors of flags that stand position by position beside
 * the profile's tasks. One path matches ids against regular expressions; the other reads an
 * earlier run's JSON lines, checks that they belong to this profile and strikes out the tasks that
 * passed. bothChosen joins two such vectors. Input that cannot be used for a selection ends in a
 * SelectionError that names the option.
 */
#include "tools/kvpeer/run/TaskSelection.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <regex>

namespace kv::kvpeer {

std::vector<bool> chooseTasks(const std::vector<ProfileTask>& tasks,
                              const std::vector<std::string>& select,
                              const std::vector<std::string>& exclude) {
    // Every pattern is compiled before a task is looked at, so a bad expression is reported even
    // for a profile without tasks.
    const auto compile = [](const std::vector<std::string>& patterns, const char* option) {
        std::vector<std::regex> compiled;
        for (const auto& pattern : patterns) {
            try {
                compiled.emplace_back(pattern, std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                throw SelectionError(std::string("option '") + option + "': '" + pattern +
                                     "' is not a regular expression: " + e.what());
            }
        }
        return compiled;
    };
    const std::vector<std::regex> selects = compile(select, "--select");
    const std::vector<std::regex> excludes = compile(exclude, "--exclude");
    const auto any = [](const std::vector<std::regex>& expressions, const std::string& id) {
        for (const auto& expression : expressions) {
            // A search, not a full match: "core" also finds "score/1", and a pattern must carry ^
            // and $ to mean the whole id.
            if (std::regex_search(id, expression)) return true;
        }
        return false;
    };
    std::vector<bool> chosen;
    for (const auto& task : tasks) {
        // With select "net" and exclude "slow", "net/a" is chosen, while "net/slow" is selected
        // but then dropped: an exclude wins over a select.
        const bool selected = selects.empty() || (!task.id.empty() && any(selects, task.id));
        chosen.push_back(selected && !any(excludes, task.id));
    }
    return chosen;
}

namespace {

// The summary's "chosen": positions in the whole profile, from 1.
std::vector<bool> chosenThen(const boost::json::array& positions, std::size_t tasks) {
    std::vector<bool> chosen(tasks, false);
    for (const boost::json::value& position : positions) {
        // A fraction or a number too large for int64 fails the first test. The test against 1
        // comes before the cast, which would turn a negative number into a huge one. With 5 tasks,
        // 1 to 5 pass, and 5 sets index 4; a position given twice sets the same flag again.
        if (!position.is_int64() || position.as_int64() < 1 ||
            static_cast<std::uint64_t>(position.as_int64()) > tasks) {
            throw SelectionError(
                "option '--rerun-failed': the report's chosen tasks are not of this profile");
        }
        chosen[static_cast<std::size_t>(position.as_int64() - 1)] = true;
    }
    return chosen;
}

}  // namespace

std::vector<bool> failedInReport(const std::string& report, const std::vector<ProfileTask>& tasks,
                                 const std::string& digest) {
    std::optional<std::string> reportDigest;
    // The tasks that run chose (by its summary; without one, every task), and of them those
    // whose report came.
    std::optional<std::vector<bool>> ranThen;
    // Reports wait here until all lines are read, because they can be matched only once the
    // summary's digest and chosen tasks are known, wherever in the file it stands.
    std::vector<boost::json::value> values;
    for (std::size_t at = 0; at < report.size();) {
        std::size_t end = report.find('\n', at);
        // A last line without a newline runs to the end of the text; at then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(at, end - at);
        at = end + 1;
        boost::system::error_code ec;
        const boost::json::value value = boost::json::parse(line, ec);
        // An empty line, or one cut short, is passed over and the rest is still read.
        if (ec || !value.is_object()) continue;
        const boost::json::object& record = value.as_object();
        const auto* kind = record.if_contains("record");
        if (kind == nullptr || !kind->is_string()) continue;
        if (*kind == "summary") {
            if (const auto* d = record.if_contains("profileDigest"); d && d->is_string()) {
                // Should there be several summaries, the last digest read counts.
                reportDigest = std::string(d->as_string());
            }
            if (const auto* c = record.if_contains("chosen"); c && c->is_array()) {
                ranThen = chosenThen(c->as_array(), tasks.size());
            }
            continue;
        }
        if (*kind == "report") values.push_back(value);
    }
    if (!reportDigest) {
        throw SelectionError(
            "option '--rerun-failed': the report has no summary with the profile's digest (a "
            "report of a run that did not end, or of an older KvPeer)");
    }
    // Positions and ids mean the same tasks only in the same profile, so a differing digest stops
    // here.
    if (*reportDigest != digest) {
        throw SelectionError(
            "option '--rerun-failed': the report is of another profile, or of this one before it "
            "changed (its digest differs)");
    }
    // Starts from every task that run chose and only takes away those shown passing, so a task
    // that no report mentions stays chosen.
    std::vector<bool> chosen = ranThen ? *ranThen : std::vector<bool>(tasks.size(), true);
    for (std::size_t i = 0; i < tasks.size(); ++i) chosen[i] = chosen[i] && !tasks[i].id.empty();
    // That run's reports name its tasks in profile order, a repeated id its next one; only the
    // tasks it chose can be named, so the others stand in the index without an id.
    std::vector<ProfileTask> ran(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (chosen[i]) ran[i].id = tasks[i].id;
    }
    TaskIdIndex byId(ran);
    for (const boost::json::value& value : values) {
        const boost::json::object& record = value.as_object();
        const auto* id = record.if_contains("id");
        const auto* code = record.if_contains("exitCode");
        if (id == nullptr || !id->is_string() || code == nullptr || !code->is_int64()) continue;
        if (id->as_string().empty()) continue;
        // The task is taken before the exit code is looked at, so a failed report uses up its
        // place too. With two tasks "a" and reports of exit 1 then 0, the first stays chosen and
        // the second is struck out.
        const auto position = byId.take(std::string(id->as_string()));
        if (position && code->as_int64() == 0) chosen[*position] = false;
    }
    return chosen;
}

std::vector<bool> bothChosen(const std::vector<bool>& a, const std::vector<bool>& b) {
    // The result has the length of a, and positions that b lacks count as not chosen: {1,1,0} with
    // {1} gives {1,0,0}.
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::vector<bool> both(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) both[i] = a[i] && i < b.size() && b[i];
    return both;
}

}  // namespace kv::kvpeer
