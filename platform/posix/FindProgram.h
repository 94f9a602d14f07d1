#pragma once
// How a POSIX start finds the program that a command line or a launch names. Windows has no
// counterpart here: there the system's own search (CreateProcess) finds it.

#include <boost/filesystem/path.hpp>
#include <optional>
#include <string>

namespace kv::platform {

// The file to execute for the program `name`:
//  - an absolute name as it stands;
//  - a relative name with a slash taken against `currentDir` (the caller's current directory,
//    not the child's start directory, which it enters before the program runs);
//  - a bare name: the file of that name in `currentDir` if it exists, otherwise the first
//    executable regular file of that name in the directories of `pathVariable` (the value of
//    PATH, directories separated by ':'; empty entries and a missing PATH add nothing);
//  - not found anywhere: the name taken against `currentDir`, so that the start reports what
//    is missing.
// An empty name stays empty.
std::string findProgram(const std::string& name, const boost::filesystem::path& currentDir,
                        const char* pathVariable);

// The first executable regular file named `name` (a bare name) in the directories of
// `pathVariable` (directories separated by ':'; empty entries and a null PATH add nothing).
std::optional<boost::filesystem::path> searchPath(const std::string& name,
                                                  const char* pathVariable);

// The same with the caller's current directory and PATH.
std::string findProgram(const std::string& name);

}  // namespace kv::platform
