/*
 * Points the process-wide TMPDIR at a test's own folder and puts the earlier value back at
 * destruction, so two objects alive at once must end in reverse order.
 */
#include "support/posix/PrivateTmpdir.h"

#include <stdlib.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <utility>

#include "tools/kvpeer/system/RunNames.h"

namespace kv::test {

PrivateTmpdir::PrivateTmpdir(fs::path where) : folder(std::move(where)) {
    fs::create_directories(folder);
    // Copied now, since setenv may invalidate what getenv returned; `old` stays without a value
    // only if TMPDIR was unset.
    if (const char* value = std::getenv("TMPDIR")) old = value;
    ::setenv("TMPDIR", folder.c_str(), 1);
}

PrivateTmpdir::~PrivateTmpdir() {
    if (old) {
        ::setenv("TMPDIR", old->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

std::vector<fs::path> PrivateTmpdir::runFolders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (kvpeer::parseRunFolderName(entry.path().filename().string())) {
            found.push_back(entry.path());
        }
    }
    return found;
}

}  // namespace kv::test
