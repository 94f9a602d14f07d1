/*
 * Composes and splits Windows-style command lines so that an argument quoted here comes back
 * unchanged from the splitter, as long as it is not the first one. Both directions turn on the
 * same point: a run of backslashes means nothing until the character after it is known, so each
 * counts the run first and writes it afterwards.
 */
#include "platform/CommandLine.h"

#include <cstddef>

namespace kv {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void appendBackslashes(std::string& out, std::size_t count) { out.append(count, '\\'); }

}  // namespace

std::string quoteArgument(std::string_view arg) {
    std::string out;
    out.reserve(arg.size() + 2);
    out += '"';
    // Length of the run not yet written out. For a\"b the run is 1, so three backslashes and the
    // quote come out; for a\b the single backslash is written as it was.
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote itself is escaped.
            appendBackslashes(out, 2 * backslashes + 1);
        } else {
            appendBackslashes(out, backslashes);
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes stand before the closing quote.
    appendBackslashes(out, 2 * backslashes);
    out += '"';
    return out;
}

std::string quoteArgumentIfNeeded(std::string_view arg) {
    if (arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos) {
        return quoteArgument(arg);
    }
    return std::string(arg);
}

std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto skipBlanks = [&] {
        while (i < n && isBlank(line[i])) ++i;
    };

    skipBlanks();
    // An empty or all-blank line gives no arguments at all, not even an empty program name, so
    // callers must check before using the first one.
    if (i == n) return args;

    // The program name: quotes only group, backslashes are literal.
    {
        std::string name;
        bool quoted = false;
        for (; i < n; ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && isBlank(c)) {
                break;
            } else {
                name += c;
            }
        }
        args.push_back(std::move(name));
    }

    for (;;) {
        skipBlanks();
        if (i == n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            const char c = line[i];
            if (c == '\\') {
                std::size_t backslashes = 0;
                while (i < n && line[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    appendBackslashes(arg, backslashes / 2);
                    // With three backslashes before a quote, 3 / 2 gives one backslash and the odd
                    // one makes the quote literal; stepping past it here keeps it from toggling.
                    if (backslashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // With an even count the quote is left for the next round to toggle.
                } else {
                    appendBackslashes(arg, backslashes);
                }
                // The run has already moved i to the next unread character, so the increment at
                // the bottom must be skipped or that character would be lost.
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && isBlank(c)) {
                break;
            } else {
                arg += c;
            }
            ++i;
        }
        // Also reached when the line ends inside an open quote: the text so far becomes the
        // argument.
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace kv
