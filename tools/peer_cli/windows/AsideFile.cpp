#include "tools/peer_cli/AsideFile.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace kv::peercli {

namespace fs = boost::filesystem;

// CreateFile follows a reparse point at the name; creating a symbolic link takes a privilege
// on Windows, so the name is used as it is.
struct AsideFile::Impl {
    fs::path target;
    std::string what;
    fs::path aside;
    fs::ofstream out;
    bool committed = false;

    [[noreturn]] void cannotWrite() const {
        throw std::runtime_error("cannot write the " + what + ": " + target.string());
    }
    [[noreturn]] void writeFailed() const {
        throw std::runtime_error("writing the " + what + " failed: " + target.string());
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
        if (fs::exists(candidate, ec)) continue;
        impl->out.open(candidate, std::ios::binary | std::ios::trunc);
        if (!impl->out) break;
        impl->aside = candidate;
        return;
    }
    impl->cannotWrite();
}

AsideFile::~AsideFile() {
    if (impl->out.is_open()) impl->out.close();
    if (!impl->committed && !impl->aside.empty()) {
        boost::system::error_code ec;
        fs::remove(impl->aside, ec);
    }
}

void AsideFile::write(std::string_view text) {
    impl->out.write(text.data(), static_cast<std::streamsize>(text.size()));
    impl->out.flush();
    if (!impl->out) impl->writeFailed();
}

void AsideFile::commit() {
    impl->out.close();
    if (!impl->out) impl->writeFailed();
    boost::system::error_code ec;
    fs::rename(impl->aside, impl->target, ec);
    if (ec) impl->writeFailed();
    impl->committed = true;
}

}  // namespace kv::peercli
