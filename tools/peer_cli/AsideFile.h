#pragma once
// A report file written aside and moved into place once complete: a run that fails or is cut
// short leaves whatever stood at the name as it was, never a half-written or emptied file.
// posix/ and windows/ hold the two implementations.

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace kv::peercli {

class AsideFile {
  public:
    // Creates a fresh, hidden file beside `target` (same folder, so that the move is a rename).
    // POSIX: a symbolic link at `target` is refused, the aside file is created exclusively and
    // without following links, and a `target` that exists but is no regular file (a device such
    // as /dev/null, a pipe with a reader) is written directly, having nothing to keep. Throws
    // std::runtime_error "cannot write the WHAT: TARGET" (WHAT as given, e.g. "JSON file").
    AsideFile(const boost::filesystem::path& target, const std::string& what);
    // Removes the aside file unless it was committed. Never throws.
    ~AsideFile();
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    // Throws std::runtime_error "writing the WHAT failed: TARGET".
    void write(std::string_view text);
    // Closes the aside file and renames it over `target`. Throws std::runtime_error as write().
    void commit();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace kv::peercli
