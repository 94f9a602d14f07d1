#pragma once
// Starting a program for the tests with its arguments reaching it unchanged, which needs the
// command line composed by hand on Windows (the process library drops empty arguments there and
// quotes by another rule than the C runtime's parser).

#include <boost/filesystem/path.hpp>
#include <boost/process/child.hpp>
#include <string>
#include <vector>

namespace kv::test {

// Standard input on the null device, standard output and standard error into the two files.
boost::process::child startCaptured(const boost::filesystem::path& exe,
                                    const std::vector<std::string>& args,
                                    const boost::filesystem::path& cwd,
                                    const boost::filesystem::path& outFile,
                                    const boost::filesystem::path& errFile);

}  // namespace kv::test
