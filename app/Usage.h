#pragma once
// What `KvTaskRunner --help` and `KvTaskRunner --version` print. The runner's argument has always
// been its profile path, so either word asks for this text only when it is the only argument
// and no file of that name exists; otherwise it is a profile path as any other.

#include <string>

namespace kv {

// Whether the command line asks for the usage text rather than a run.
bool asksForUsage(int argc, char** argv);

// The usage: the command line, what the runner does with its profile and instance name, its
// exit codes and where its README is.
std::string usageText();

}  // namespace kv
