#include "tools/peer_cli/SlurmRun.h"

#include <stdexcept>

namespace kv::peercli {

// The launcher needs POSIX signals and srun; Windows builds refuse --slurm on the command line.
bool slurmAvailable() noexcept { return false; }

SlurmRun::SlurmRun(const std::string&, const std::vector<std::string>&) {
    throw std::runtime_error("--slurm is available on POSIX systems only");
}

SlurmRun::~SlurmRun() = default;

}  // namespace kv::peercli
