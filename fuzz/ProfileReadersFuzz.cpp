// Differential fuzz target: the runner's loader against KvPeer's reading of the same profile
// bytes, and against the runner's loader of the profile KvPeer derives from them
// (support/ProfileReaders.h says what agreeing is): KvPeer's parse must be the runner's tree,
// its first problem the one whose words the runner gave, a profile KvPeer cannot read one the
// runner refused with the same message, and a profile the runner took must give KvPeer the
// runner's tasks and settings; the derived profile, without and with a launcher, must load as
// the user's does.
//
// Each input is written to one file in a scratch folder, which is also the current directory:
// it holds a tool "tool" (the launcher too) and a working directory "work", so that the kept
// inputs reach the tasks.

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/ProfileReaders.h"

namespace fs = boost::filesystem;

namespace {

const fs::path& scratchDir() {
    static const fs::path dir = fs::current_path();
    return dir;
}

void agree(const std::string& difference) {
    if (difference.empty()) return;
    std::fprintf(stderr, "runner and KvPeer differ: %s\n", difference.c_str());
    std::abort();
}

}  // namespace

// The scratch folder, removed when the fuzzer ends (not when it aborts: the finding is written
// elsewhere, see scripts/fuzz.sh).
class ScratchFolder {
  public:
    ScratchFolder() : dir(fs::temp_directory_path() / fs::unique_path("kv-fuzz-%%%%-%%%%")) {
        fs::create_directories(dir / "work");
        fs::ofstream(dir / "tool").put('\n');
        fs::current_path(dir);
    }
    ~ScratchFolder() {
        boost::system::error_code ignored;
        fs::current_path(dir.parent_path(), ignored);
        fs::remove_all(dir, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

  private:
    fs::path dir;
};

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    static const ScratchFolder scratch;
    scratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string profile = (scratchDir() / "profile.xml").string();
    {
        fs::ofstream file(profile, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    agree(kv::test::readersDiffer(profile));
    agree(kv::test::derivedDiffers(profile, (scratchDir() / "derived.xml").string(),
                                   scratchDir() / "tool"));
    return 0;
}
