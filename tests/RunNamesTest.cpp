// The names KvPeer gives what it makes for a run: each kind is read back as its maker's, and a
// name that KvPeer did not make (a named instance, another program's file, a near miss) is
// refused, since the next run removes what such a name says a dead KvPeer left.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "segments/SegmentName.h"
#include "support/TestSupport.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {
// How a failed check shows an owner.
inline void PrintTo(const NameOwner& owner, std::ostream* out) { *out << "PID " << owner.pid; }
}  // namespace kv::kvpeer

namespace kv::test {
namespace {

using kvpeer::NameOwner;

// PIDs at the edges of what a name holds: the smallest, a common one, the largest 32-bit one.
const NameOwner kOwners[] = {NameOwner{1}, NameOwner{4711}, NameOwner{4294967295UL}};

// Works as a round trip: each owner's PID goes into a name of each kind, and the matching parser
// must give back an equal owner. The same strings are then handed to parsers of other kinds, which
// must return nothing. A change to a name's layout therefore has to be made in its maker and its
// parser together.
TEST(RunNames, EachKindIsReadBackAsItsMakers) {
    for (const NameOwner& owner : kOwners) {
        SCOPED_TRACE(owner.pid);
        const std::string instance = kvpeer::makeInstanceName(owner);
        // The parser's result is empty for a refused name, and an empty result never equals an
        // owner, so this one check covers both a refusal and a wrong PID.
        EXPECT_EQ(kvpeer::parseInstanceName(instance), owner) << instance;
        for (const char* suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
            const std::string segment = segmentName(instance, suffix);
            EXPECT_EQ(kvpeer::parseSegmentName(segment), owner) << segment;
            // A segment name is the instance name with a suffix added, so it starts just like a
            // valid instance name. The instance parser has to match the text to its end, not just
            // its head.
            EXPECT_FALSE(kvpeer::parseInstanceName(segment)) << segment;
        }
        EXPECT_FALSE(kvpeer::parseSegmentName(instance)) << "no suffix: " << instance;
        const std::string lock = kvpeer::lockFileName(instance);
        // Unlike the other parsers, this one gives back the instance name, not an owner. Getting
        // the PID takes a second step through parseInstanceName.
        EXPECT_EQ(kvpeer::parseLockFileName(lock), instance) << lock;
        EXPECT_FALSE(kvpeer::parseSegmentName(lock)) << lock;
        EXPECT_FALSE(kvpeer::parseInstanceName(lock)) << lock;

        // The placeholders end the name (mkdtemp takes six 'X' there) and are filled in as
        // mkdtemp and unique_path do.
        const std::string pattern = kvpeer::runFolderPattern('X', owner);
        // An ASSERT, since the lines below subtract 6 from the size. On a shorter name that
        // unsigned subtraction would wrap round and substr would throw instead of reporting a
        // plain failure.
        ASSERT_GT(pattern.size(), 6u);
        EXPECT_EQ(pattern.substr(pattern.size() - 6), "XXXXXX");
        std::string folder = pattern;
        folder.replace(folder.size() - 6, 6, "Ab3xY9");
        EXPECT_EQ(kvpeer::parseRunFolderName(folder), owner) << folder;
        const std::string unique = kvpeer::runFolderPattern('%', owner);
        // The two patterns come from separate calls, so equal text before the last six characters
        // shows that only the placeholders differ and that nothing random stands ahead of them.
        EXPECT_EQ(unique.substr(0, unique.size() - 6), folder.substr(0, folder.size() - 6));
        EXPECT_EQ(unique.substr(unique.size() - 6), "%%%%%%");

        // The reports include one with two dots, since the report's name is itself part of the
        // aside name and its dots must not be mistaken for the ones around the tag.
        for (const char* report : {"r.json", "j.xml", "report.v2.html"}) {
            const std::string aside = kvpeer::makeAsideName(report, owner);
            EXPECT_EQ(kvpeer::parseAsideName(aside, report), owner) << aside;
            // The aside copy of r.json also starts with ".r.", as a copy of "r" would. It must
            // still be refused, because "json." then stands where the PID should begin.
            EXPECT_FALSE(kvpeer::parseAsideName(aside, "r")) << aside;
        }
        // No kind passes for another.
        EXPECT_FALSE(kvpeer::parseRunFolderName(instance));
        // Both kinds start with "KvPeer-", but a folder has "run" where an instance name has the
        // digits of its PID.
        EXPECT_FALSE(kvpeer::parseInstanceName(folder));
    }
}

// Leaves out the owner argument in each maker, so that the default is what gets tested.
TEST(RunNames, TheOwnerOfAFreshNameIsThisProcess) {
    EXPECT_EQ(kvpeer::parseInstanceName(kvpeer::makeInstanceName()), NameOwner::self());
    EXPECT_EQ(kvpeer::parseAsideName(kvpeer::makeAsideName("r.json"), "r.json"), NameOwner::self());
    std::string folder = kvpeer::runFolderPattern('X');
    // "z" is no hex digit: the filled-in part of a folder name may be any letters, unlike the
    // random part of an instance name.
    folder.replace(folder.size() - 6, 6, "zzzzzz");
    EXPECT_EQ(kvpeer::parseRunFolderName(folder), NameOwner::self());
}

// A report kept beside its name keeps its extension last, so that it opens as its kind, and is
// never taken for an aside copy, which a later run would remove as litter.
TEST(RunNames, AKeptReportKeepsItsKindAndIsNoLitter) {
    // The mark goes before the last extension only, so "a.b.json" keeps "a.b" whole. With no
    // extension it goes at the end, and a leading dot, as in ".hidden", does not start an
    // extension.
    const std::pair<std::string, std::string> kept[] = {
        {"junit.xml", "junit.kvpeer.xml"},
        {"a.b.json", "a.b.kvpeer.json"},
        {"report", "report.kvpeer"},
        {".hidden", ".hidden.kvpeer"},
    };
    for (const auto& [report, name] : kept) {
        EXPECT_EQ(kvpeer::keptReportName(report, 1), name);
        EXPECT_FALSE(kvpeer::parseAsideName(name, report)) << name;
    }
    // The first kept name has a bare mark; from the second argument 2 the number joins the mark,
    // still ahead of the extension.
    EXPECT_EQ(kvpeer::keptReportName("junit.xml", 2), "junit.kvpeer-2.xml");
}

// Fresh names differ, so that two runs of one process (or two aside copies) do not meet.
TEST(RunNames, FreshNamesDiffer) {
    // Both names get the same owner, so the difference has to come from the part after the PID.
    const NameOwner owner{4711};
    EXPECT_NE(kvpeer::makeInstanceName(owner), kvpeer::makeInstanceName(owner));
    EXPECT_NE(kvpeer::makeAsideName("r.json", owner), kvpeer::makeAsideName("r.json", owner));
}

// Chooses which parser a case's text goes through.
enum class Kind { Instance, Segment, RunFolder, Aside, Lock };

struct NameCase {
    const char* name;
    Kind kind;
    std::string text;
    std::optional<unsigned long> pid;  // nullopt: not KvPeer's
};

class KvPeerName : public ::testing::TestWithParam<NameCase> {};

TEST_P(KvPeerName, IsToldFromOthers) {
    const NameCase& c = GetParam();
    // Stays empty unless a parser accepts the text, which is what a case with nullopt expects.
    std::optional<NameOwner> owner;
    switch (c.kind) {
        case Kind::Instance:
            owner = kvpeer::parseInstanceName(c.text);
            break;
        case Kind::Segment:
            owner = kvpeer::parseSegmentName(c.text);
            break;
        case Kind::RunFolder:
            owner = kvpeer::parseRunFolderName(c.text);
            break;
        case Kind::Aside:
            // The report is fixed here, so a well-formed aside name for notes.txt must be refused.
            owner = kvpeer::parseAsideName(c.text, "r.json");
            break;
        case Kind::Lock:
            // A lock name can be turned down at either step: by its tail here, or by the instance
            // name left once the tail is off, as with "nightly". Both leave owner empty.
            if (const auto instance = kvpeer::parseLockFileName(c.text)) {
                owner = kvpeer::parseInstanceName(*instance);
                // Building the name again must give the same text, so the parser may not accept a
                // variant spelling.
                EXPECT_EQ(kvpeer::lockFileName(*instance), c.text);
            }
            break;
    }
    std::optional<unsigned long> pid;
    if (owner) pid = owner->pid;
    EXPECT_EQ(pid, c.pid) << c.text;
}

// Most refused texts are one step from a good one. A ten-digit PID passes and an eleven-digit one
// fails; an instance name takes a single hex digit, while an aside tag with seven is refused; a
// folder takes six characters, not five or seven, and no underscore.
INSTANTIATE_TEST_SUITE_P(
    Names, KvPeerName,
    ::testing::Values(
        NameCase{"instance", Kind::Instance, "KvPeer-4711-9c1e27d3", 4711},
        NameCase{"instance_short_random", Kind::Instance, "KvPeer-4711-f", 4711},
        NameCase{"instance_ten_digit_pid", Kind::Instance, "KvPeer-4294967295-0", 4294967295UL},
        NameCase{"instance_other_head", Kind::Instance, "kvpeer-4711-9c1e27d3", std::nullopt},
        NameCase{"instance_named", Kind::Instance, "nightly", std::nullopt},
        NameCase{"instance_no_pid", Kind::Instance, "KvPeer--9c1e27d3", std::nullopt},
        NameCase{"instance_no_random", Kind::Instance, "KvPeer-4711-", std::nullopt},
        NameCase{"instance_no_dash", Kind::Instance, "KvPeer-4711", std::nullopt},
        NameCase{"instance_pid_not_digits", Kind::Instance, "KvPeer-47a1-9c", std::nullopt},
        NameCase{"instance_pid_too_long", Kind::Instance, "KvPeer-12345678901-9c", std::nullopt},
        NameCase{"instance_random_not_hex", Kind::Instance, "KvPeer-4711-9cg", std::nullopt},
        NameCase{"instance_random_upper", Kind::Instance, "KvPeer-4711-9C", std::nullopt},
        NameCase{"instance_third_part", Kind::Instance, "KvPeer-4711-9c-1", std::nullopt},
        NameCase{"instance_run_folder", Kind::Instance, "KvPeer-run-4711-9c1e27", std::nullopt},
        NameCase{"control_segment", Kind::Segment, "KvPeer-4711-5eed1e-KvTaskRunner", 4711},
        NameCase{"output_segment", Kind::Segment, "KvPeer-4711-5eed1e-OutputSharedBuffer", 4711},
        NameCase{"segment_of_named", Kind::Segment, "nightly-KvTaskRunner", std::nullopt},
        NameCase{"segment_other_suffix", Kind::Segment, "KvPeer-4711-5eed1e-Other", std::nullopt},
        NameCase{"segment_suffix_twice", Kind::Segment,
                 "KvPeer-4711-5eed1e-KvTaskRunner-KvTaskRunner", std::nullopt},
        NameCase{"segment_suffix_only", Kind::Segment, "-KvTaskRunner", std::nullopt},
        NameCase{"run_folder", Kind::RunFolder, "KvPeer-run-4711-Ab3xYz", 4711},
        NameCase{"run_folder_hex", Kind::RunFolder, "KvPeer-run-4711-0f9a3c", 4711},
        NameCase{"run_folder_five", Kind::RunFolder, "KvPeer-run-4711-Ab3xY", std::nullopt},
        NameCase{"run_folder_seven", Kind::RunFolder, "KvPeer-run-4711-Ab3xYz7", std::nullopt},
        NameCase{"run_folder_unfilled", Kind::RunFolder, "KvPeer-run-4711-XXXXX_", std::nullopt},
        NameCase{"run_folder_other_head", Kind::RunFolder, "KvPeer-runs-4711-Ab3xYz", std::nullopt},
        NameCase{"aside", Kind::Aside, ".r.json.4711-0123abcd.part", 4711},
        NameCase{"aside_other_report", Kind::Aside, ".notes.txt.4711-0123abcd.part", std::nullopt},
        NameCase{"aside_not_hidden", Kind::Aside, "r.json.4711-0123abcd.part", std::nullopt},
        NameCase{"aside_seven_hex", Kind::Aside, ".r.json.4711-0123abc.part", std::nullopt},
        NameCase{"aside_upper_hex", Kind::Aside, ".r.json.4711-0123ABCD.part", std::nullopt},
        NameCase{"aside_other_tail", Kind::Aside, ".r.json.4711-0123abcd.tmp", std::nullopt},
        NameCase{"aside_no_tag", Kind::Aside, ".r.json..part", std::nullopt},
        NameCase{"aside_report_itself", Kind::Aside, "r.json", std::nullopt},
        NameCase{"lock", Kind::Lock, "KvPeer-4711-5eed1e-KvPeer.lock", 4711},
        NameCase{"lock_of_named", Kind::Lock, "nightly-KvPeer.lock", std::nullopt},
        NameCase{"lock_other_tail", Kind::Lock, "KvPeer-4711-5eed1e-KvPeer.lck", std::nullopt},
        NameCase{"lock_tail_only", Kind::Lock, "-KvPeer.lock", std::nullopt},
        NameCase{"lock_of_segment", Kind::Lock, "KvPeer-4711-5eed1e-KvTaskRunner-KvPeer.lock",
                 std::nullopt},
        NameCase{"lock_tail_twice", Kind::Lock, "KvPeer-4711-5eed1e-KvPeer.lock-KvPeer.lock",
                 std::nullopt}),
    CaseName());

}  // namespace
}  // namespace kv::test
