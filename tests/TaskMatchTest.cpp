// How KvPeer matches reports, which name a task by its id alone, to the tasks of a profile: a
// repeated id to its tasks in profile order, an unknown id to none, the tasks kept by a choice
// renumbered; and the run model's tasks still to report, split by their job slots, as reports and
// slots come.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/profile/ProfileTasks.h"
#include "tools/kvpeer/run/RunModel.h"

namespace kv::test {
namespace {

using kvpeer::ProfileTasks;
using kvpeer::RunModel;
using kvpeer::RunSettings;
using Positions = std::vector<std::size_t>;

ProfileTasks profileOf(const std::vector<std::string>& ids) {
    ProfileTasks profile;
    profile.readable = true;
    for (const std::string& id : ids) profile.tasks.push_back({id, "C " + id, "tool"});
    return profile;
}

// A report's id and the position (from 0) it must match; nullopt: none.
struct Report {
    std::string id;
    std::optional<std::size_t> position;
};

struct MatchCase {
    std::string name;
    std::vector<std::string> ids;
    std::vector<Report> before;  // matched before the choice
    std::vector<bool> chosen;    // keepChosen; empty: no choice made
    Positions kept;              // the positions keepChosen returns
    std::vector<Report> after;   // matched after it, also through a run model
    Positions unmatched;         // at the end
    std::size_t reportable = 0;  // after the choice
};

class TaskMatch : public ::testing::TestWithParam<MatchCase> {};

void expectMatches(ProfileTasks& profile, const std::vector<Report>& reports) {
    for (const Report& report : reports) {
        EXPECT_EQ(profile.match(report.id), report.position) << "report " << report.id;
    }
}

TEST_P(TaskMatch, MatchesReportsToTasks) {
    const MatchCase& c = GetParam();
    ProfileTasks profile = profileOf(c.ids);
    expectMatches(profile, c.before);
    if (!c.chosen.empty()) {
        EXPECT_EQ(profile.keepChosen(c.chosen), c.kept);
    }
    EXPECT_EQ(profile.reportable(), c.reportable);
    EXPECT_EQ(profile.withoutId(), profile.tasks.size() - c.reportable);

    // The run model matches the same way, and what it has still to report is what is unmatched.
    RunModel model(profile, RunSettings{});
    expectMatches(profile, c.after);
    for (const Report& report : c.after) {
        const auto& record = model.report(report.id, 0, false, 1.0);
        EXPECT_EQ(record.caption, report.position ? "C " + report.id : "") << report.id;
    }
    EXPECT_EQ(profile.unmatched(), c.unmatched);
    EXPECT_EQ(model.profile().unmatched(), c.unmatched);
    EXPECT_EQ(Positions(model.unreportedRunning().begin(), model.unreportedRunning().end()),
              c.unmatched);
    EXPECT_TRUE(model.unreportedWaiting().empty());
    EXPECT_EQ(model.reportsComplete(), c.after.size() >= c.reportable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskMatch,
    ::testing::Values(
        MatchCase{"repeated_ids_in_profile_order",
                  {"a", "b", "a", "a"},
                  {},
                  {},
                  {},
                  {{"a", 0}, {"a", 2}, {"b", 1}, {"a", 3}, {"a", std::nullopt}},
                  {},
                  4},
        MatchCase{"unknown_ids_match_nothing",
                  {"a", "b"},
                  {},
                  {},
                  {},
                  {{"zz", std::nullopt}, {"A", std::nullopt}, {"b", 1}, {"b", std::nullopt}},
                  {0},
                  2},
        // The runner never reports a task without an id; an empty id is matched as equal ids
        // are, and such tasks are never waited for.
        MatchCase{"tasks_without_ids",
                  {"", "a", ""},
                  {},
                  {},
                  {},
                  {{"", 0}, {"", 2}, {"", std::nullopt}},
                  {1},
                  1},
        MatchCase{"choice_renumbers",
                  {"a", "b", "a", "c", ""},
                  {},
                  {false, true, true, true, false},
                  {2, 3, 4},
                  {{"a", 1}, {"a", std::nullopt}, {"c", 2}},
                  {0},
                  3},
        // A choice made after matching starts matching afresh on the kept tasks.
        MatchCase{"choice_after_matching",
                  {"a", "a", "b"},
                  {{"a", 0}, {"b", 2}},
                  {true, true, true},
                  {1, 2, 3},
                  {{"a", 0}, {"b", 2}, {"a", 1}},
                  {},
                  3},
        MatchCase{"no_tasks", {}, {}, {}, {}, {{"a", std::nullopt}}, {}, 0}),
    CaseName());

// Tasks added at the end once matching started are matched after those before them.
TEST(TaskMatchIndex, TasksAddedLaterAreMatchedInProfileOrder) {
    ProfileTasks profile = profileOf({"a", "b"});
    EXPECT_EQ(profile.reportable(), 2u);
    EXPECT_EQ(profile.match("a"), std::optional<std::size_t>(0));
    profile.tasks.push_back({"a", "", "tool"});
    profile.tasks.push_back({"", "", "tool"});
    EXPECT_EQ(profile.reportable(), 3u);
    EXPECT_EQ(profile.withoutId(), 1u);
    EXPECT_EQ(profile.match("a"), std::optional<std::size_t>(2));
    EXPECT_EQ(profile.match("a"), std::nullopt);
    EXPECT_EQ(profile.unmatched(), Positions{1});
}

// With -j a task waits for its slot until its launcher says it took one; a report ends its wait
// either way, and a slot said of a task already reported or of none brings nothing back.
TEST(TaskMatchSlots, TasksMoveFromWaitingToRunningByTheirSlots) {
    using launch::ChannelEventKind;
    RunSettings settings;
    settings.jobSlots = true;
    RunModel model(profileOf({"a", "", "b", "c", "a"}), settings);
    const auto running = [&] {
        return Positions(model.unreportedRunning().begin(), model.unreportedRunning().end());
    };
    const auto waiting = [&] {
        return Positions(model.unreportedWaiting().begin(), model.unreportedWaiting().end());
    };
    EXPECT_EQ(running(), Positions{});
    EXPECT_EQ(waiting(), (Positions{0, 2, 3, 4}));

    model.launcherSaid(3, ChannelEventKind::slot, 0, 0.1);
    model.launcherSaid(0, ChannelEventKind::slot, 0, 0.2);
    model.launcherSaid(0, ChannelEventKind::start, 1, 0.2);
    EXPECT_EQ(running(), (Positions{0, 3}));
    EXPECT_EQ(waiting(), (Positions{2, 4}));

    // A report of "a" is its first task's; one of "b", which has no slot yet, ends its wait.
    model.report("a", 0, false, 0.5);
    model.report("b", 1, false, 0.6);
    EXPECT_EQ(running(), Positions{3});
    EXPECT_EQ(waiting(), Positions{4});

    model.launcherSaid(2, ChannelEventKind::slot, 0, 0.7);
    model.launcherSaid(1, ChannelEventKind::slot, 0, 0.7);
    model.launcherSaid(4, ChannelEventKind::slot, 0, 0.8);
    EXPECT_EQ(running(), (Positions{3, 4}));
    EXPECT_EQ(waiting(), Positions{});
    EXPECT_FALSE(model.waitsForSlot(3));
    EXPECT_FALSE(model.waitsForSlot(4));

    model.report("c", 0, false, 0.9);
    model.report("a", 0, false, 1.0);
    EXPECT_TRUE(model.unreportedRunning().empty());
    EXPECT_TRUE(model.reportsComplete());
}

}  // namespace
}  // namespace kv::test
