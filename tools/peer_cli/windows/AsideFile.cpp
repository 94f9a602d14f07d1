#include "tools/peer_cli/AsideFile.h"

#include <windows.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace kv::peercli {

namespace fs = boost::filesystem;

// CreateFile follows a reparse point at the name; creating a symbolic link takes a privilege
// on Windows, so the name is used as it is. The aside file's handle is not inheritable (null
// security attributes): a task that outlives the run would otherwise hold it open, and the move
// into place would fail.
struct AsideFile::Impl {
    fs::path target;
    std::string what;
    fs::path aside;
    HANDLE file = INVALID_HANDLE_VALUE;
    bool committed = false;

    [[noreturn]] void cannotWrite() const {
        throw std::runtime_error("cannot write the " + what + ": " + target.string());
    }
    [[noreturn]] void writeFailed() const {
        throw std::runtime_error("writing the " + what + " failed: " + target.string());
    }

    bool close() noexcept {
        const bool closed = file == INVALID_HANDLE_VALUE || CloseHandle(file) != 0;
        file = INVALID_HANDLE_VALUE;
        return closed;
    }
};

AsideFile::AsideFile(const fs::path& target, const std::string& what)
    : impl(std::make_unique<Impl>()) {
    impl->target = target;
    impl->what = what;
    boost::system::error_code ec;
    if (fs::is_directory(target, ec)) impl->cannotWrite();
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(random()));
        const fs::path candidate =
            target.parent_path() / ("." + target.filename().string() + suffix);
        // CREATE_NEW: a name that appeared meanwhile is never taken over.
        impl->file = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (impl->file != INVALID_HANDLE_VALUE) {
            impl->aside = candidate;
            return;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    impl->cannotWrite();
}

AsideFile::~AsideFile() {
    impl->close();
    if (!impl->committed && !impl->aside.empty()) {
        boost::system::error_code ec;
        fs::remove(impl->aside, ec);
    }
}

void AsideFile::write(std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (impl->file == INVALID_HANDLE_VALUE ||
            !WriteFile(impl->file, text.data(), chunk, &written, nullptr) || written == 0) {
            impl->writeFailed();
        }
        text.remove_prefix(written);
    }
}

void AsideFile::commit() {
    if (!impl->close()) impl->writeFailed();
    boost::system::error_code ec;
    fs::rename(impl->aside, impl->target, ec);
    if (ec) impl->writeFailed();
    impl->committed = true;
}

}  // namespace kv::peercli
