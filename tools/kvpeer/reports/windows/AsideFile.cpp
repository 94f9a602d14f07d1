#include "tools/kvpeer/reports/AsideFile.h"

#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

// The handles are not inheritable (null security attributes): a task that outlives the run
// would otherwise hold the aside file open, and the move into place would fail.
struct AsideFile::Impl {
    fs::path target;
    std::string what;
    fs::path aside;  // empty when the target is written directly
    // Not inherited by the runner or its tasks (no inheritable security attributes).
    HANDLE file = INVALID_HANDLE_VALUE;
    bool committed = false;

    [[noreturn]] void cannotWrite() const {
        throw std::runtime_error("cannot write the " + what + ": " + target.string());
    }
    [[noreturn]] void refuse(const std::string& why) const {
        throw ReportRefused("the " + what + " " + target.string() + " " + why +
                            " and is not replaced");
    }
    [[noreturn]] void writeFailed() const {
        throw std::runtime_error("writing the " + what + " failed: " + target.string());
    }

    void closeFile() noexcept {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }

    // Opens what is there once, without following a reparse point, and decides by what was
    // opened. Returns true when it is a device or a pipe, now open for writing.
    bool look(ReportRecogniser isOwnKind) {
        const HANDLE probe = CreateFileW(
            target.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) return false;
            if (error == ERROR_ACCESS_DENIED) refuse("cannot be read to tell what it holds");
            cannotWrite();
        }
        file = probe;
        const DWORD type = GetFileType(probe);
        if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return true;
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(probe, &info) == 0) cannotWrite();
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            refuse("is a link (a reparse point), which is not followed,");
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) refuse("is a directory");
        if (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) {
            std::string head(kReportHeadBytes, '\0');
            DWORD n = 0;
            if (ReadFile(probe, head.data(), static_cast<DWORD>(head.size()), &n, nullptr) == 0) {
                n = 0;
            }
            head.resize(n);
            if (!isOwnKind(head)) refuse("holds something else than a " + what);
        }
        closeFile();
        return false;
    }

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
    if (impl->look(isOwnKind)) return;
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
        if (MoveFileExW(impl->aside.wstring().c_str(), impl->target.wstring().c_str(),
                        MOVEFILE_REPLACE_EXISTING) == 0) {
            impl->writeFailed();
        }
    }
    impl->committed = true;
}

}  // namespace kv::kvpeer
