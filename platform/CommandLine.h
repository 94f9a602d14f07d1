#pragma once
// Windows command-line rules, used on every platform so that one profile gives the same
// argument vector everywhere: composing a command line from arguments, and splitting one.

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Quotes one argument so that the Windows C runtime's parser gives it back unchanged: a double
// quote before and after; each double quote inside preceded by a backslash; backslashes doubled
// only where they stand before a double quote or before the closing quote, literal elsewhere.
std::string quoteArgument(std::string_view arg);

// quoteArgument(arg) when arg is empty or holds a blank, a tab or a double quote; otherwise arg
// as it stands.
std::string quoteArgumentIfNeeded(std::string_view arg);

// Splits a whole command line into its arguments.
//  - The first argument (the program name) follows the system's rule for it: a double quote
//    toggles quoting, backslashes are literal, an unquoted blank or tab ends it.
//  - The others: blanks and tabs separate arguments outside quotes; a double quote toggles
//    quoting; 2n backslashes before a double quote give n backslashes and the quote toggles,
//    2n+1 give n backslashes and a literal double quote; other backslashes are literal.
// A quoted empty argument ("") is an argument; leading and trailing blanks give none.
std::vector<std::string> splitCommandLine(std::string_view line);

}  // namespace kv
