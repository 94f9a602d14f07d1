#pragma once

namespace kv {

// The whole program: arguments (or the usage text, app/Usage.h), relay, profile check, load,
// run, hand-off, join, and the mapping of every failure to one line on standard output and an
// exit code. Only this function prints.
int runProgram(int argc, char** argv);

}  // namespace kv
