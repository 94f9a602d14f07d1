#include "support/KvPeerSupport.h"

#include <gtest/gtest.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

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

TracedRun readTrace(const fs::path& path) {
    const boost::json::object trace = boost::json::parse(readFile(path)).as_object();
    TracedRun run;
    run.end = std::string(trace.at("otherData").at("end").as_string());
    for (const boost::json::value& value : trace.at("traceEvents").as_array()) {
        const boost::json::object& event = value.as_object();
        if (event.at("ph").as_string() != "X" || event.at("cat").as_string() == "run") continue;
        const std::string id(event.at("name").as_string());
        EXPECT_EQ(run.outcomes.count(id), 0u) << "once each: " << id;
        run.outcomes[id] = std::string(event.at("args").at("outcome").as_string());
    }
    return run;
}

std::map<std::string, std::string> htmlTaskOutcomes(const std::string& page) {
    // A row: <tr id="t-N" ...><td>POSITION</td><td>ID</td><td><span ...></span>OUTCOME</td>...
    std::map<std::string, std::string> outcomes;
    const auto cell = [&](std::size_t& at) {
        const std::size_t open = page.find("<td", at);
        const std::size_t start = page.find('>', open) + 1;
        const std::size_t end = page.find("</td>", start);
        at = end;
        return page.substr(start, end - start);
    };
    for (std::size_t at = page.find("<tr id=\"t-"); at != std::string::npos;
         at = page.find("<tr id=\"t-", at)) {
        cell(at);
        const std::string id = cell(at);
        std::string outcome = cell(at);
        outcome = outcome.substr(outcome.rfind('>') + 1);
        EXPECT_EQ(outcomes.count(id), 0u) << "once each: " << id;
        outcomes[id] = outcome;
    }
    return outcomes;
}

}  // namespace kv::test
