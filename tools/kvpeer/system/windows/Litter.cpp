#include "tools/kvpeer/system/Litter.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/detail/shared_dir_helpers.hpp>
#include <memory>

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
