// The segments a peer creates are open to their owner only, whatever the umask: another local
// user must not read the relayed text or the reports of a run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "peer/Peer.h"
#include "segments/SegmentName.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

mode_t segmentMode(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return 07777;
    struct stat st {};
    const int result = ::fstat(fd, &st);
    ::close(fd);
    return result == 0 ? (st.st_mode & 07777) : 07777;
}

TEST(SegmentAccess, BothSegmentsAreOwnerOnlyWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const mode_t previous = ::umask(mask);
        const std::string instance = uniqueInstanceName("access");
        {
            peer::PeerSegments segments(instance);
            EXPECT_EQ(segmentMode(segmentName(instance, kControlSegmentSuffix)), 0600u);
            EXPECT_EQ(segmentMode(segmentName(instance, kOutputSegmentSuffix)), 0600u);
        }
        ::umask(previous);
    }
}

}  // namespace
}  // namespace kv::test
