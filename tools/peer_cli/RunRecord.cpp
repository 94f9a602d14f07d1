#include "tools/peer_cli/RunRecord.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "platform/ChildProcess.h"
#include "tools/peer_cli/SafeText.h"

namespace kv::peercli {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace {

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Ids, captions and the profile's name may hold any bytes; the file must stay well-formed.
void makeXmlSafe(ptree& node) {
    node.data() = xmlSafe(node.data());
    for (auto& child : node) makeXmlSafe(child.second);
}

}  // namespace

std::string progressLine(const ReportEntry& entry, std::size_t expected, std::size_t idWidth) {
    std::string position = "[" + std::to_string(entry.position);
    if (expected != 0) position += "/" + std::to_string(expected);
    position += "]";
    std::string line = position + (entry.exitCode == 0 ? " ok     " : " FAILED ");
    // Shown on a terminal: control characters in the profile's texts are shown, not obeyed.
    line += padded(terminalSafe(entry.id), idWidth) + "  exit " +
            padded(std::to_string(entry.exitCode), 4);
    line += padLeft(fixed(entry.seconds, 1), 6) + " s";
    if (!entry.caption.empty()) line += "  " + terminalSafe(entry.caption);
    return line + "\n";
}

std::string summaryLine(std::size_t reported, std::size_t failed, double seconds) {
    return "Summary: " + std::to_string(reported) + (reported == 1 ? " task" : " tasks") +
           " reported, " + std::to_string(failed) + " failed, " + fixed(seconds, 1) +
           " s elapsed\n";
}

const FailureStage* runnerFailure(int seen) {
    for (const FailureStage& failure : kFailureStages) {
        if (platform::exitCodeAsSeen(failure.code) == seen) return &failure;
    }
    return nullptr;
}

JsonReportFile::JsonReportFile(const fs::path& file) : out(file, "JSON file") {}

void JsonReportFile::write(const ReportEntry& entry) {
    boost::json::object object;
    object["position"] = entry.position;
    object["id"] = validUtf8(entry.id);
    object["caption"] = validUtf8(entry.caption);
    object["exitCode"] = entry.exitCode;
    object["seconds"] = std::round(entry.seconds * 1000) / 1000;  // milliseconds are plenty
    object["lastTask"] = entry.lastTask;
    out.write(boost::json::serialize(object) + '\n');
}

void JsonReportFile::close() { out.commit(); }

void writeJUnit(const fs::path& path, const JUnitRun& run) {
    std::size_t failures = 0;
    for (const auto& entry : run.reports) {
        if (entry.exitCode != 0) ++failures;
    }
    const std::string tests = std::to_string(run.reports.size() + (run.runnerError ? 1 : 0));
    const std::string time = fixed(run.seconds, 3);

    ptree suite;
    suite.put("<xmlattr>.name", run.suiteName);
    suite.put("<xmlattr>.tests", tests);
    suite.put("<xmlattr>.failures", failures);
    suite.put("<xmlattr>.errors", run.runnerError ? 1 : 0);
    suite.put("<xmlattr>.skipped", 0);
    suite.put("<xmlattr>.time", time);
    for (const auto& entry : run.reports) {
        ptree testcase;
        testcase.put("<xmlattr>.name", entry.id);
        testcase.put("<xmlattr>.classname", run.suiteName);
        testcase.put("<xmlattr>.time", fixed(entry.seconds, 3));
        if (!entry.caption.empty()) {
            ptree property;
            property.put("<xmlattr>.name", "caption");
            property.put("<xmlattr>.value", entry.caption);
            testcase.add_child("properties.property", property);
        }
        if (entry.exitCode != 0) {
            const std::string message = "exit code " + std::to_string(entry.exitCode);
            ptree& failure = testcase.add(
                "failure", entry.caption.empty() ? message : entry.caption + ": " + message);
            failure.put("<xmlattr>.message", message);
            failure.put("<xmlattr>.type", "exit code");
        }
        suite.add_child("testcase", testcase);
    }
    if (run.runnerError) {
        ptree testcase;
        testcase.put("<xmlattr>.name", "KvTaskRunner");
        testcase.put("<xmlattr>.classname", run.suiteName);
        testcase.put("<xmlattr>.time", time);
        ptree& error = testcase.add("error", *run.runnerError);
        error.put("<xmlattr>.message", *run.runnerError);
        error.put("<xmlattr>.type", "runner");
        suite.add_child("testcase", testcase);
    }

    ptree document;
    ptree& suites = document.add_child("testsuites", ptree());
    suites.put("<xmlattr>.name", "KvPeer");
    suites.put("<xmlattr>.tests", tests);
    suites.put("<xmlattr>.failures", failures);
    suites.put("<xmlattr>.errors", run.runnerError ? 1 : 0);
    suites.put("<xmlattr>.time", time);
    suites.add_child("testsuite", suite);

    makeXmlSafe(document);
    std::ostringstream text;
    boost::property_tree::write_xml(
        text, document, boost::property_tree::xml_writer_make_settings<std::string>(' ', 2));
    AsideFile file(path, "JUnit file");
    file.write(text.str());
    file.commit();
}

void checkWritable(const fs::path& path) { AsideFile probe(path, "file"); }

}  // namespace kv::peercli
