/*
 * Builds the XML profiles that tests run and checks what a run leaves behind. The profile builders
 * join strings without escaping them, so callers pass text that is already fit for an XML
 * attribute. On the reading side, the trace and the HTML page are each reduced to a map from task
 * id to outcome, which lets the check of a cut-off run compare both with its JSON and JUnit
 * records. Those checks report through GoogleTest, while a JSON key that is absent throws instead.
 */
#include "support/KvPeerSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <map>

#include "segments/SegmentName.h"

namespace kv::test {

namespace bip = boost::interprocess;

// Returns the profile as text and writes nothing. A quote inside params or caption has to arrive
// as &quot;, since a raw one would end the attribute early.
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

void writeShellProfile(const fs::path& dir, const std::vector<ShellTask>& tasks,
                       ScriptPassing passing) {
    // Output of an earlier call in the same folder must go, or a test could read it as the new
    // run's.
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    std::string xml =
        "<BuildSet><Environments><Environment><Tools><Tool Name=\"sh\" Path=\"/bin/sh\"/>"
        "</Tools></Environment></Environments>"
        "<Project WorkingDir=\".\" OutputDir=\"out\" StdoutFilenameSuffix=\".txt\">";
    for (const auto& task : tasks) {
        std::string params;
        std::string caption;
        if (passing == ScriptPassing::File) {
            writeFile(dir / (task.id + ".sh"), task.script);
            params = task.id + ".sh";
            caption = "Runs " + task.id + ".sh";
        } else {
            // The script becomes one quoted argument of -c once the XML is parsed, so a double
            // quote within it would end that argument too soon.
            params = "-c &quot;" + task.script + "&quot;";
            caption = task.id + " caption";
        }
        xml += "<Task Tool=\"sh\" Params=\"" + params + "\" Caption=\"" + caption + "\" Id=\"" +
               task.id + "\"/>";
    }
    writeFile(dir / "KvProfile.xml", xml + "</Project></BuildSet>");
}

bool anySegmentExists(const std::string& instance) {
    for (const char* suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
        try {
            // open_only never creates a segment, so probing leaves nothing behind. A failed open
            // throws, and the loop goes on to the other suffix.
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
        // The phase is tested first, so an event of another phase needs no "cat" key; at() would
        // throw on a missing one.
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
    // Returns the next cell's inner HTML and moves the position to its closing tag, so successive
    // calls walk along the row.
    const auto cell = [&](std::size_t& at) {
        const std::size_t open = page.find("<td", at);
        const std::size_t start = page.find('>', open) + 1;
        const std::size_t end = page.find("</td>", start);
        at = end;
        return page.substr(start, end - start);
    };
    for (std::size_t at = page.find("<tr id=\"t-"); at != std::string::npos;
         at = page.find("<tr id=\"t-", at)) {
        // The position cell is read only to step past it.
        cell(at);
        const std::string id = cell(at);
        std::string outcome = cell(at);
        // Keeps what follows the last tag: "<span></span>passed" gives "passed". Without any tag,
        // rfind gives npos, which plus one wraps to 0 and keeps the whole text.
        outcome = outcome.substr(outcome.rfind('>') + 1);
        EXPECT_EQ(outcomes.count(id), 0u) << "once each: " << id;
        outcomes[id] = outcome;
    }
    return outcomes;
}

// Expects exactly two tasks, "quick" and "long", and the files r.json, j.xml, t.json and r.html in
// the folder. A failed ASSERT leaves only this function, so the calling test carries on.
void expectRecordsOfACutOffRun(const TempDir& dir, const std::string& status,
                               const std::string& junitType, int withoutId) {
    const std::vector<std::string> json = lines(readFile(dir / "r.json"));
    ASSERT_GE(json.size(), 3u);
    std::map<std::string, boost::json::object> byId;
    // The last line is the summary, which has no place among the tasks. With three lines, indexes
    // 0 and 1 are read here.
    for (std::size_t i = 0; i + 1 < json.size(); ++i) {
        const boost::json::object record = boost::json::parse(json[i]).as_object();
        const std::string id(record.at("id").as_string());
        EXPECT_EQ(byId.count(id), 0u) << "once each: " << json[i];
        byId[id] = record;
    }
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_EQ(byId["quick"].at("record").as_string(), "report");
    // The long task may still have been reported before the end, so both records are accepted; the
    // status is compared only when it went unreported.
    const bool longUnreported = byId["long"].at("record").as_string() == "unreported";
    if (longUnreported) {
        EXPECT_EQ(byId["long"].at("status").as_string(), status);
    }
    const boost::json::object summary = boost::json::parse(json.back()).as_object();
    EXPECT_EQ(summary.at("record").as_string(), "summary");
    EXPECT_EQ(summary.at("end").as_string(), status);
    // Holds either way: 2 + 0 if the long task was reported, 1 + 1 if not.
    EXPECT_EQ(summary.at("reported").to_number<int>() + summary.at("unreported").to_number<int>(),
              2);
    EXPECT_EQ(summary.at("withoutId").to_number<int>(), withoutId);

    boost::property_tree::ptree junit;
    boost::property_tree::read_xml((dir / "j.xml").string(), junit);
    bool longSeen = false;
    for (const auto& [name, testcase] : junit.get_child("testsuites.testsuite")) {
        // The suite's children include its attributes node, so other names are passed over before
        // the test case's name is read.
        if (name != "testcase" || testcase.get<std::string>("<xmlattr>.name") != "long") continue;
        longSeen = true;
        if (longUnreported) {
            EXPECT_EQ(testcase.get<std::string>("error.<xmlattr>.message"), status);
            EXPECT_EQ(testcase.get<std::string>("error.<xmlattr>.type"), junitType);
        }
    }
    EXPECT_TRUE(longSeen);

    // The pictures are written too, with the task that was cut off as such.
    const TracedRun trace = readTrace(dir / "t.json");
    EXPECT_EQ(trace.end, status);
    EXPECT_EQ(trace.outcomes.at("quick"), "passed");
    const std::map<std::string, std::string> page = htmlTaskOutcomes(readFile(dir / "r.html"));
    EXPECT_EQ(page.at("quick"), "passed");
    if (longUnreported) {
        EXPECT_EQ(trace.outcomes.at("long"), status);
        EXPECT_EQ(page.at("long"), status);
    }
}
}  // namespace kv::test
