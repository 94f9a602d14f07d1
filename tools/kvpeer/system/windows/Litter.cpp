#include "tools/kvpeer/system/Litter.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/detail/shared_dir_helpers.hpp>
#include <memory>
#include <stdexcept>

#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// Boost.Interprocess keeps each segment as a file of its name in this folder.
fs::path sharedFolder() {
    std::string folder;
    boost::interprocess::ipcdetail::get_shared_dir(folder);
    return folder;
}

}  // namespace

// The lock is the file's only handle, opened without sharing (and not inheritable): no other
// process can open the file while it is held, and it is released when the process ends, also
// when it is terminated.
RunLock::RunLock(const std::string& instance) : file(segmentFile(lockFileName(instance))) {
    boost::system::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const HANDLE lock = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot create the lock file " + file.string());
    }
    const char written[] = "KvPeer\r\n";
    DWORD n = 0;
    if (WriteFile(lock, written, sizeof written - 1, &n, nullptr) == 0 || n != sizeof written - 1) {
        CloseHandle(lock);
        DeleteFileW(file.wstring().c_str());
        throw std::runtime_error("cannot create the lock file " + file.string());
    }
    handle = reinterpret_cast<std::intptr_t>(lock);
}

// Once closed, another run may open the file before it is deleted, and find nothing left
// beside it.
RunLock::~RunLock() {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    DeleteFileW(file.wstring().c_str());
}

bool removeAbandoned(const fs::path& file, const std::function<void()>& removeHeld) noexcept {
    const HANDLE lock = CreateFileW(file.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (lock == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool abandoned =
        GetFileInformationByHandle(lock, &info) != 0 &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
        (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0);
    bool removed = false;
    if (abandoned) {
        try {
            removeHeld();
            removed = true;
        } catch (...) {
            // The file stays with what it vouches for, for a later run to try again.
        }
    }
    CloseHandle(lock);
    if (removed) DeleteFileW(file.wstring().c_str());
    return abandoned;
}

std::vector<std::string> segmentNames() {
    std::vector<std::string> names;
    boost::system::error_code ec;
    for (fs::directory_iterator it(sharedFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

fs::path segmentFile(const std::string& name) { return sharedFolder() / name; }

bool ownedByMe(const fs::path& path) noexcept {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool mine = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        auto buffer = std::make_unique<unsigned char[]>(size != 0 ? size : 1);
        if (size != 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size) != 0) {
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.get());
            mine = EqualSid(owner, user->User.Sid) != 0;
        }
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return mine;
}

bool processRunning(unsigned long pid) noexcept {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) == 0 || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

}  // namespace kv::kvpeer
