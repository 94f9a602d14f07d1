#include "tools/kvpeer/reports/AsideFile.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "tools/kvpeer/reports/AsideMove.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// The file index of what stands at `path` (not followed), with its volume; false when nothing
// can be opened there.
bool identityOf(const fs::path& path, DWORD& volume, std::uint64_t& index) {
    const HANDLE handle =
        CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    volume = info.dwVolumeSerialNumber;
    index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return known;
}

// Moves `from` to `to` unless something stands at `to`; false when something does.
bool moveNoReplace(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0) != 0) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
        error == ERROR_ACCESS_DENIED) {
        return false;
    }
    throw std::system_error(static_cast<int>(error), std::system_category());
}

}  // namespace

// The handles are not inheritable (null security attributes): a task that outlives the run
// would otherwise hold the aside file open, and the move into place would fail.
struct AsideFile::Impl : AsideReport {
    // Not inherited by the runner or its tasks (no inheritable security attributes).
    HANDLE file = INVALID_HANDLE_VALUE;
    bool committed = false;

    void closeFile() noexcept {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }

    // Opens what is there once, without following a reparse point, and decides by what was
    // opened. A device or a pipe is left open in `file`, for writing.
    Seen see() {
        closeFile();
        const HANDLE probe = CreateFileW(
            target.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) return {};
            if (error == ERROR_ACCESS_DENIED) {
                return {Found::refused, "cannot be read to tell what it holds"};
            }
            cannotWrite();
        }
        file = probe;
        const DWORD type = GetFileType(probe);
        if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return {Found::direct, {}};
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(probe, &info) == 0) cannotWrite();
        Seen seen{Found::replaceable,
                  {},
                  info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            seen = {Found::refused, "is a link (a reparse point), which is not followed,"};
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            seen = {Found::refused, "is a directory"};
        } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) {
            std::string head(kReportHeadBytes, '\0');
            DWORD n = 0;
            if (ReadFile(probe, head.data(), static_cast<DWORD>(head.size()), &n, nullptr) == 0) {
                n = 0;
            }
            head.resize(n);
            if (!isOwnKind(head)) seen = {Found::refused, "holds something else than a " + what};
        }
        closeFile();
        return seen;
    }

    // Before the run: what may not be replaced is refused. Returns true when what is there is a
    // device or a pipe, now open for writing.
    bool look() {
        const Seen seen = see();
        if (seen.found == Found::refused) refuse(seen.why);
        return seen.found == Found::direct;
    }

    // The other steps of moveAsideIntoPlace (AsideMove.h).
    bool stillThere(const Seen& seen) const {
        DWORD volume = 0;
        std::uint64_t index = 0;
        return identityOf(target, volume, index) && volume == seen.volume && index == seen.file;
    }
    void replace() const {
        if (MoveFileExW(aside.wstring().c_str(), target.wstring().c_str(),
                        MOVEFILE_REPLACE_EXISTING) == 0) {
            writeFailed();
        }
    }
    bool moveNoReplace(const fs::path& to) const { return kvpeer::moveNoReplace(aside, to); }

    void createAside() {
        for (int attempt = 0; attempt < 16; ++attempt) {
            // Named after this process, so that the aside file of a KvPeer killed outright can
            // be told from that of one still running (RunNames.h).
            aside = target.parent_path() / makeAsideName(target.filename().string());
            file = CreateFileW(aside.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) return;
            if (GetLastError() != ERROR_FILE_EXISTS) break;
        }
        aside.clear();
        cannotWrite();
    }
};

AsideFile::AsideFile(const fs::path& target, const std::string& what, ReportRecogniser isOwnKind)
    : impl(std::make_unique<Impl>()) {
    impl->target = target;
    impl->what = what;
    impl->isOwnKind = isOwnKind;
    if (impl->look()) return;
    impl->createAside();
}

AsideFile::~AsideFile() {
    impl->closeFile();
    if (!impl->committed && !impl->aside.empty()) DeleteFileW(impl->aside.wstring().c_str());
}

void AsideFile::write(std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        // At most 1 MiB a call: a console or pipe may refuse larger writes.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (impl->file == INVALID_HANDLE_VALUE ||
            WriteFile(impl->file, text.data(), chunk, &written, nullptr) == 0 || written == 0) {
            impl->writeFailed();
        }
        text.remove_prefix(written);
    }
}

void AsideFile::commit() {
    const HANDLE file = impl->file;
    impl->file = INVALID_HANDLE_VALUE;
    if (CloseHandle(file) == 0) impl->writeFailed();
    if (!impl->aside.empty()) {
        try {
            moveAsideIntoPlace(*impl, impl->aside, impl->target, impl->what, impl->committed);
            impl->closeFile();
        } catch (const std::system_error&) {
            impl->writeFailed();
        }
    }
    impl->committed = true;
}

}  // namespace kv::kvpeer
