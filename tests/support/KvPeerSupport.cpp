#include "support/KvPeerSupport.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "segments/SegmentName.h"

namespace kv::test {

namespace bip = boost::interprocess;

std::string kvhTaskProfile(const std::vector<ProfileTaskEntry>& tasks,
                           const std::string& outputDir) {
    std::string xml = "<BuildSet><Environments><Environment><Tools><Tool Name=\"task\" Path=\"" +
                      programPath("kvh_task").string() +
                      "\"/></Tools></Environment></Environments>"
                      "<Project WorkingDir=\".\" OutputDir=\"" +
                      outputDir + "\" StdoutFilenameSuffix=\".txt\">";
    for (const auto& task : tasks) {
        xml += "<Task Tool=\"task\" Params=\"" + task.params + "\" Caption=\"" + task.caption +
               "\" Id=\"" + task.id + "\"/>";
    }
    return xml + "</Project></BuildSet>";
}

bool anySegmentExists(const std::string& instance) {
    for (const char* suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
        try {
            bip::shared_memory_object probe(bip::open_only, segmentName(instance, suffix).c_str(),
                                            bip::read_only);
            return true;
        } catch (const bip::interprocess_exception&) {
        }
    }
    return false;
}

}  // namespace kv::test
