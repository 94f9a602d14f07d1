#pragma once
// A temporary folder (TMPDIR) of a test's own for what KvPeer makes there, so that what a run
// leaves behind is seen and no other test's folders are (POSIX).

#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kv::test {

// Makes the folder `where` and points TMPDIR at it; the destructor gives TMPDIR back its old value,
// or none.
class PrivateTmpdir {
  public:
    explicit PrivateTmpdir(fs::path where);
    ~PrivateTmpdir();
    PrivateTmpdir(const PrivateTmpdir&) = delete;
    PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

    const fs::path& path() const noexcept { return folder; }
    // KvPeer's run folders in it, told by their names.
    std::vector<fs::path> runFolders() const;

  private:
    fs::path folder;
    std::optional<std::string> old;
};

}  // namespace kv::test
