#pragma once
// One task of the profile: which program it runs, with what, and its process once started.

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>

#include "platform/ChildProcess.h"

namespace kv {

struct Task {
    boost::filesystem::path executablePath;  // copy of the tool table entry named by the task
    std::string params;                      // verbatim, after the executable on the command line
    std::string id;                  // names the output file; identifies the task in its report
    std::string caption;             // the last, quoted argument of the command line
    platform::ChildProcess process;  // empty until the task is started
};

using TaskPtr = std::unique_ptr<Task>;

}  // namespace kv
