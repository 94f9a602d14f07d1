#pragma once
// After a successful run with an instance name: start the wait tool that lies beside the
// program's own file and wait for it.

#include <functional>
#include <string>

namespace kv {

inline constexpr const char* kWaitToolFileName = "KvTestWait.exe";
inline constexpr const char* kWaitToolText = "Processing results...";

// The wait tool's command line: its full path in double quotes, a blank, the instance name
// (quoted when empty or when it holds a blank, a tab or a double quote), a blank, and
// "Processing results..." in double quotes.
std::string waitToolCommandLine(const std::string& toolPath, const std::string& instanceName);

// Starts "KvTestWait.exe" from the program's own directory, in that directory, with its standard
// output on the null device, and waits for it without limit. Its exit code is ignored.
// `started`, if given, is called once the tool has started, before the wait. Throws on any
// failure: the program's location, the start, the wait.
void handOffResults(const std::string& instanceName, const std::function<void()>& started = {});

}  // namespace kv
