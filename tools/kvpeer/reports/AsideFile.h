#pragma once
// A report file written aside and moved into place once complete: a run that fails or is cut
// short leaves whatever stood at the name as it was, never a half-written or emptied file.
// What stands at the name is replaced only when it is empty or a report of the same kind, so
// that a mistyped name never costs a file of another kind. posix/ and windows/ hold the two
// implementations; each kind's recogniser is beside its writer (looksLikeJsonReport and
// looksLikeJUnitReport in Reporters.h, looksLikeTraceReport, looksLikeHtmlReport).

#include <boost/filesystem/path.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv::kvpeer {

// Whether the first bytes of an existing file (at most kReportHeadBytes) are those of a report
// of a kind: a report file replaces only its own kind.
using ReportRecogniser = bool (*)(std::string_view head);
inline constexpr std::size_t kReportHeadBytes = 64 * 1024;

// What stands at a report's name and must not be replaced: a file of another kind, a link, a
// directory. KvPeer refuses it as a bad command line, before anything runs.
class ReportRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class AsideFile {
  public:
    // Looks at `target` without following a link (a reparse point on Windows), in one open of
    // what is there, then:
    //  - nothing there: a fresh, hidden file beside it (same folder, so that the move is a
    //    rename) is created exclusively;
    //  - an empty regular file, or one `isOwnKind` recognises: the same, replaced on commit;
    //  - a device or a pipe (/dev/null, NUL, a pipe with a reader): written directly, having
    //    nothing to keep;
    //  - a link, a directory, a regular file of another kind: ReportRefused
    //    "the WHAT TARGET ... is not replaced".
    // Throws std::runtime_error "cannot write the WHAT: TARGET" when it cannot be written.
    AsideFile(const boost::filesystem::path& target, const std::string& what,
              ReportRecogniser isOwnKind);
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

}  // namespace kv::kvpeer
