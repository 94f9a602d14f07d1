#include "tools/kvpeer/system/FileRules.h"

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows/OwnedHandle.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// The most UTF-16 units a name in a directory may have.
constexpr std::size_t kMaxNameUnits = 255;

// UTF-16 units of `text` read as UTF-8; a byte that starts no sequence counts one, as it does in
// an ANSI code page.
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80    ? 1
                                   : lead >= 0xF0 ? 4
                                   : lead >= 0xE0 ? 3
                                   : lead >= 0xC0 ? 2
                                                  : 1;
        units += length == 4 ? 2 : 1;
        i += length <= text.size() - i ? length : 1;
    }
    return units;
}

bool reservedName(std::string_view name) {
    // The device names count with any extension: "CON.txt" opens the console.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

class Handle {
  public:
    explicit Handle(HANDLE opened) noexcept : h(opened) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const noexcept { return h; }

  private:
    HANDLE h;
};

// Opened without following a reparse point at the name.
HANDLE openNoFollow(const boost::filesystem::path& path) {
    return CreateFileW(path.wstring().c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

// The path of what `handle` is open on, as the file system names it now (a path that starts
// with the \\?\ prefix); empty when it cannot be told.
std::wstring finalPathOf(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length =
            GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);
    }
    return {};
}

// Whether the folder open as `folder` lists `name` as the very file `info` was taken of: the
// file opened by the folder's path is then the one in the kept folder, also where the file system
// let the folder be moved and its path came to name another.
bool listedIn(HANDLE folder, const std::wstring& name, const BY_HANDLE_FILE_INFORMATION& info) {
    const auto id = static_cast<LONGLONG>((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                                          info.nFileIndexLow);
    std::vector<LONGLONG> buffer(8 * 1024);  // 64 KiB, aligned for the entries
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(folder, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(LONGLONG))) !=
           0) {
        kind = FileIdBothDirectoryInfo;
        const char* at = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const std::size_t length = entry->FileNameLength / sizeof(WCHAR);
            if (CompareStringOrdinal(entry->FileName, static_cast<int>(length), name.c_str(),
                                     static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
                return entry->FileId.QuadPart == id;
            }
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> fileNameProblem(const std::string& name) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) return std::string("it holds a control character");
        if (std::string_view("*?<>|\":\\/").find(c) != std::string_view::npos) {
            return std::string("it holds the character '") + c + "'";
        }
    }
    if (reservedName(name)) return std::string("it is a reserved device name");
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        return std::string("it ends with a dot or a blank, which Windows drops");
    }
    const std::size_t units = utf16Units(name);
    if (units > kMaxNameUnits) {
        return "it is " + std::to_string(units) + " UTF-16 units long, more than " +
               std::to_string(kMaxNameUnits);
    }
    return std::nullopt;
}

bool canStartProgram(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(boost::filesystem::path(path).wstring().c_str());
    return !path.empty() && attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string textModeText(std::string bytes) {
    // A Ctrl-Z in a file opened in text mode is its end; a CR not followed by an LF stays.
    const std::size_t end = bytes.find('\x1a');
    if (end != std::string::npos) bytes.resize(end);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        bytes[kept++] = bytes[i];
    }
    bytes.resize(kept);
    return bytes;
}

std::optional<std::string> linkKind(const boost::filesystem::path& path) {
    const Handle file(openNoFollow(path));
    if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file.get(), &info) == 0) return std::nullopt;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::string("a symbolic link");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks > 1) {
        return std::string("a hard link");
    }
    return std::nullopt;
}

struct OutputFolder::Impl {
    // Shared for reading and writing but not for deleting: while KvPeer holds it, the folder
    // (and so any folder above it) can be neither renamed nor removed, and its final path names
    // it for the whole run.
    platform::OwnedHandle folder;
    std::wstring finalPath;
    std::string whyNot;  // when `folder` is not open
};

OutputFolder::OutputFolder(const fs::path& folder) : path(folder), impl(std::make_unique<Impl>()) {
    const fs::path at = folder.empty() ? fs::path(".") : folder;
    const std::string named = "the output folder " + at.string();
    impl->folder.reset(CreateFileW(at.wstring().c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!impl->folder.valid()) {
        const DWORD error = GetLastError();
        impl->whyNot = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                           ? named + " did not exist when the run began"
                           : named + " could not be opened (error " + std::to_string(error) + ")";
        return;
    }
    if (GetFileInformationByHandle(impl->folder.get(), &info) == 0) {
        impl->whyNot = named + " could not be looked at";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        impl->whyNot = named + " is a link (a reparse point), which is not followed";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        impl->whyNot = named + " is no folder";
    } else {
        impl->finalPath = finalPathOf(impl->folder.get());
        if (impl->finalPath.empty()) impl->whyNot = named + " has no path that can be told";
    }
    if (!impl->whyNot.empty()) impl->folder.reset(nullptr);
}

OutputFolder::~OutputFolder() = default;

OutputTail OutputFolder::readTail(const fs::path& file, std::uintmax_t limit) const {
    if (!impl->folder.valid()) return {std::nullopt, impl->whyNot};
    // Only a name right in the folder: a name with a separator would be looked up through
    // folders whose links are followed.
    if (file.empty() || path / file.filename() != file) {
        return {std::nullopt, "it is not right in the output folder"};
    }
    // Where the file system does not keep the folder in place for its handle, a folder moved
    // since is not looked into by its old path.
    if (finalPathOf(impl->folder.get()) != impl->finalPath) {
        return {std::nullopt, "the output folder was moved or removed during the run"};
    }
    const Handle opened(openNoFollow(fs::path(impl->finalPath) / file.filename()));
    if (opened.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return {std::nullopt, "it does not exist"};
        return {std::nullopt, "it cannot be opened (error " + std::to_string(error) + ")"};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(opened.get(), &info) == 0) {
        return {std::nullopt, "it cannot be looked at"};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return {std::nullopt, "it is a link (a reparse point), which is not followed"};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(opened.get()) != FILE_TYPE_DISK) {
        return {std::nullopt, "it is no regular file"};
    }
    // Another name of the file may be anyone's: the runner does not write through one either.
    if (info.nNumberOfLinks > 1) {
        return {std::nullopt, "it is a hard link, so the file may be another's"};
    }
    if (!listedIn(impl->folder.get(), file.filename().wstring(), info)) {
        return {std::nullopt, "the output folder was moved or removed during the run"};
    }
    const std::uintmax_t size =
        (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    FileTail tail;
    tail.skipped = size > limit ? size - limit : 0;
    LARGE_INTEGER from;
    from.QuadPart = static_cast<LONGLONG>(tail.skipped);
    if (SetFilePointerEx(opened.get(), from, nullptr, FILE_BEGIN) == 0) {
        return {std::nullopt, "it cannot be read"};
    }
    tail.text.resize(static_cast<std::size_t>(size - tail.skipped));
    std::size_t got = 0;
    while (got < tail.text.size()) {
        DWORD n = 0;
        if (ReadFile(opened.get(), tail.text.data() + got,
                     static_cast<DWORD>(tail.text.size() - got), &n, nullptr) == 0 ||
            n == 0) {
            break;
        }
        got += n;
    }
    tail.text.resize(got);
    return {std::move(tail), {}};
}

}  // namespace kv::kvpeer
