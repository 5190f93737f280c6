/*
 * Tests applyPreferenceRevision against a table of edits to one in-force configuration, and
 * awaitRouterRevision on a fake clock that moves only when the wait sleeps. Each table case starts
 * from a fresh copy, so no case affects another.
 */
#include "client/approuting/worker.h"

#include <gtest/gtest.h>

namespace kelvor::approuting {
namespace {

using namespace std::chrono_literals;

// Name copies the ID, and each app has a single root.
appDefinition app(std::string id, std::string category, std::string root, bool enabled) {
  appDefinition a;
  a.ID = std::move(id);
  a.Name = a.ID;
  a.Category = std::move(category);
  a.Roots = {std::move(root)};
  a.Enabled = enabled;
  return a;
}

// Revision 3 with g1 enabled and g2 disabled; the fresh configuration in each case is a copy of
// this one, edited.
appRouterConfig inForce() {
  appRouterConfig c;
  c.Revision = 3;
  c.Controller = "127.0.0.1:4000";
  c.Secret = std::string(64, 'a');
  c.Policy.Apps = {app("g1", "game", "/g/1", true), app("g2", "game", "/g/2", false)};
  return c;
}

// A taken case must copy the revision and g2's Enabled but not IconPath; a refused one must leave
// the whole configuration unchanged.
TEST(PreferenceRevisionTest, TakesOnlyTheSameSessionsNextChoices) {
  struct Case {
    const char* name;
    std::function<void(appRouterConfig&)> edit;
    bool taken;
  } cases[] = {
      {"choices of the same apps",
       [](appRouterConfig& c) {
         c.Revision = 4;
         c.Policy.Apps[1].Enabled = true;
         c.Policy.Apps[0].IconPath = "/icon.png";
       },
       true},
      {"same revision again", [](appRouterConfig& c) { c.Policy.Apps[1].Enabled = true; }, true},
      {"another controller",
       [](appRouterConfig& c) {
         c.Revision = 4;
         c.Controller = "127.0.0.1:4001";
       },
       false},
      {"another secret",
       [](appRouterConfig& c) {
         c.Revision = 4;
         c.Secret = std::string(64, 'b');
       },
       false},
      {"a lower revision",
       [](appRouterConfig& c) {
         c.Revision = 2;
         c.Policy.Apps[1].Enabled = true;
       },
       false},
      {"another set of ids",
       [](appRouterConfig& c) {
         c.Revision = 4;
         c.Policy.Apps[1].ID = "g3";
       },
       false},
      {"an app more",
       [](appRouterConfig& c) {
         c.Revision = 4;
         c.Policy.Apps.push_back(app("g3", "game", "/g/3", true));
       },
       false},
      {"an id twice",
       [](appRouterConfig& c) {
         c.Revision = 4;
         // g1 now appears twice while the count stays 2, so only the uniqueness check refuses it.
         c.Policy.Apps[1] = c.Policy.Apps[0];
       },
       false},
      {"a changed definition",
       [](appRouterConfig& c) {
         c.Revision = 4;
         // Only the roots change, so the refusal comes from sameDefinition.
         c.Policy.Apps[0].Roots = {"/g/other"};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    appRouterConfig mine = inForce();
    appRouterConfig fresh = mine;
    c.edit(fresh);
    appRouterConfig before = mine;
    EXPECT_EQ(applyPreferenceRevision(mine, fresh), c.taken);
    if (c.taken) {
      EXPECT_EQ(mine.Revision, fresh.Revision);
      EXPECT_EQ(mine.Policy.Apps[1].Enabled, fresh.Policy.Apps[1].Enabled);
      // Only the choices are taken: the icon stays as it was in force.
      EXPECT_EQ(mine.Policy.Apps[0].IconPath, "");
    } else {
      // Compares the full JSON form, so a change to any serialized field would show.
      EXPECT_EQ(marshal(toJson(mine)), marshal(toJson(before)));
    }
  }
}

// After the swap, fresh index 0 is g2; matching by ID must still put the choice on in-force index
// 1.
TEST(PreferenceRevisionTest, AppsMayComeInAnotherOrder) {
  appRouterConfig mine = inForce();
  appRouterConfig fresh = mine;
  std::swap(fresh.Policy.Apps[0], fresh.Policy.Apps[1]);
  fresh.Policy.Apps[0].Enabled = true;  // g2
  fresh.Revision = 4;
  ASSERT_TRUE(applyPreferenceRevision(mine, fresh));
  EXPECT_EQ(mine.Policy.Apps[1].ID, "g2");
  EXPECT_TRUE(mine.Policy.Apps[1].Enabled);
}

// The acknowledgement wait on a clock the test moves: every sleep moves it by the step.
struct ackLab {
  FakeClock clock;
  appRouterConfig written = inForce();
  std::function<appRouterStats()> stats;
  int reads = 0;

  // Each sleep advances the fake clock by its step and returns the context's error. With 50 ms
  // steps the 8 second limit takes 8000 / 50 = 160 sleeps, hence at least 160 reads in the timeout
  // cases.
  Error run(const Context& ctx = Context()) {
    auto read = [this]() -> Result<appRouterStats> {
      ++reads;
      return stats();
    };
    auto sleep = [this](const Context& c, std::chrono::milliseconds d) -> Error {
      clock.advance(d);
      return c.err();
    };
    return awaitRouterRevision(ctx, written, read, clock, kAckLimit, sleep);
  }
  // Updated is the current fake time, so these stats count as fresh until 5 seconds pass.
  appRouterStats ready(uint64_t revision) const {
    appRouterStats s;
    s.SessionID = routerSessionID(written);
    s.Ready = true;
    s.AppliedRevision = revision;
    s.Updated = unixSeconds(clock.now());
    return s;
  }
};

TEST(AwaitRevisionTest, OnAnInjectedClock) {
  struct Case {
    const char* name;
    std::function<appRouterStats(ackLab&)> stats;
    std::string wantErr;  // empty: success
    int minReads;
  } cases[] = {
      {"acknowledged at once", [](ackLab& l) { return l.ready(3); }, "", 1},
      {"acknowledged after a second", [](ackLab& l) { return l.ready(l.reads > 20 ? 3 : 2); }, "",
       21},
      {"the worker's error at once as it stands",
       [](ackLab& l) {
         // Revision 2 is not the written revision 3, yet this session's error is returned anyway.
         appRouterStats s = l.ready(2);
         s.Error = "App routing stopped: routing helper exited";
         return s;
       },
       "App routing stopped: routing helper exited", 1},
      {"stale stats never count",
       [](ackLab& l) {
         appRouterStats s = l.ready(3);
         // Makes now − Updated exactly 5, which fails the "< 5" freshness test.
         s.Updated -= 5;
         return s;
       },
       "App routing did not acknowledge the change: context deadline exceeded", 160},
      {"another session's stats never count, nor their error",
       [](ackLab& l) {
         appRouterStats s = l.ready(3);
         // Another session ID hides this error as well.
         s.SessionID = "0123";
         s.Error = "App routing stopped: old";
         return s;
       },
       "App routing did not acknowledge the change: context deadline exceeded", 160},
      {"no stats file", [](ackLab&) { return appRouterStats{}; },
       "App routing did not acknowledge the change: context deadline exceeded", 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ackLab lab;
    lab.stats = [&lab, &c] { return c.stats(lab); };
    auto start = lab.clock.now();
    Error err = lab.run();
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_GE(lab.reads, c.minReads);
    // A timeout must land at or past 8 seconds and within one 50 ms step after it.
    if (!c.wantErr.empty() && c.wantErr.find("deadline") != std::string::npos) {
      // Given up at the limit, not before and not much after.
      EXPECT_GE(lab.clock.now() - start, kAckLimit);
      EXPECT_LT(lab.clock.now() - start, kAckLimit + 100ms);
    }
  }
}

TEST(AwaitRevisionTest, CancelledByTheCaller) {
  ackLab lab;
  lab.stats = [] { return appRouterStats{}; };
  // Cancelled before the run: the first read gives empty stats, then ctx is done and the canceled
  // error is wrapped.
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_EQ(lab.run(ctx).message(), "App routing did not acknowledge the change: context canceled");
}

}  // namespace
}  // namespace kelvor::approuting
