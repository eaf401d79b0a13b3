// The EC state holder's updates from outside evidence: merges of read
// states, written objects, commits, truncates and the check before a commit.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/exceptions.h"
#include "ec/ec_definitions.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_state_test_support.h"
#include "ec/stripe_state.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using testing_support::Healthy;
using testing_support::HolderGeometry;
using testing_support::Lost;
using testing_support::MakeHolder;
using testing_support::MakeInitializedHolder;
using testing_support::MakeStripeStates;
using testing_support::Outdated;
using testing_support::RecordingOpenFileInfo;
using testing_support::StripeSpec;
using testing_support::Unknown;

// A 2+1 segment keeps the merge table short.
HolderGeometry TwoPlusOne() {
  // The fields not set here keep their defaults, among them 1 MiB objects and 16 coding rows.
  HolderGeometry g;
  g.k = 2;
  g.m = 1;
  g.required_code_stripe_writes = 1;
  return g;
}

// The dirty flag matters twice in the merge: a stripe at commit 0 is not taken as UNUSED, and an
// object newer than the commit is not an illegal state.
StripeSpec DirtyHealthy(int64_t commit_id, std::vector<int64_t> object_commit_ids = {}) {
  return {StripeHealth::HEALTHY, commit_id, std::move(object_commit_ids), true};
}

// Reports itself as healthy on purpose, so that an OUTDATED result can come from the flag alone.
StripeSpec Ungraceful(int64_t commit_id, std::vector<int64_t> object_commit_ids = {}) {
  return {StripeHealth::HEALTHY, commit_id, std::move(object_commit_ids), false, true};
}

// Each case runs two updates on a 2+1 segment. The checks after the first one make sure that the
// scene really produced the held health, so a case cannot pass from the wrong starting point.
TEST(EcStateUpdateTest, MergeTable) {
  // Stripe 0 is held with the health of the first update and answers the
  // second; the other stripes set the scene.  `kept_state` says whether the
  // held ec_state survives (only an UNKNOWN answer keeps it).
  struct Case {
    const char* name;
    std::vector<StripeSpec> first;
    std::vector<StripeSpec> second;
    StripeHealth held;
    StripeHealth merged;
    // Null means that the log is not looked at, not that it must be empty.
    const char* log_line;
  };
  // The healths are reached through the merge's own rules. Healthy(0) on all stripes gives UNUSED,
  // since nothing is committed; Healthy(4) beside two stripes at 5 gives OUTDATED. The cases that
  // stay OUTDATED each break one condition of the way back: an old object, a missing object, a
  // commit id that did not grow, or one below the newest.
  const std::vector<Case> cases = {
      {"UNKNOWN takes a healthy answer", {Unknown(), Healthy(5), Healthy(5)}, {Healthy(5), Healthy(5), Healthy(5)},
       StripeHealth::UNKNOWN, StripeHealth::HEALTHY, nullptr},
      {"UNKNOWN takes a lost answer", {Unknown(), Healthy(5), Healthy(5)}, {Lost(), Healthy(5), Healthy(5)},
       StripeHealth::UNKNOWN, StripeHealth::LOST, nullptr},
      {"UNUSED stays when unknown", {Healthy(0), Healthy(0), Healthy(0)}, {Unknown(), Healthy(0), Healthy(0)},
       StripeHealth::UNUSED, StripeHealth::UNUSED, nullptr},
      {"UNUSED takes a healthy answer", {Healthy(0), Healthy(0), Healthy(0)}, {Healthy(1), Healthy(1), Healthy(1)},
       StripeHealth::UNUSED, StripeHealth::HEALTHY, nullptr},
      {"UNUSED takes an outdated answer", {Healthy(0), Healthy(0), Healthy(0)},
       {Ungraceful(0), Healthy(0), Healthy(0)}, StripeHealth::UNUSED, StripeHealth::OUTDATED, nullptr},
      {"HEALTHY stays when unknown", {Healthy(5, {5}), Healthy(5), Healthy(5)}, {Unknown(), Healthy(5), Healthy(5)},
       StripeHealth::HEALTHY, StripeHealth::HEALTHY, nullptr},
      {"HEALTHY found reset", {DirtyHealthy(0), Healthy(0), Healthy(0)}, {Healthy(0), Healthy(0), Healthy(0)},
       StripeHealth::HEALTHY, StripeHealth::OUTDATED,
       "Stripe 0 of file vol/ec-file was unexpectedly reset. Considering outdated."},
      {"HEALTHY falls behind", {Healthy(5), Healthy(5), Healthy(5)}, {Healthy(5), Healthy(6), Healthy(6)},
       StripeHealth::HEALTHY, StripeHealth::OUTDATED, nullptr},
      {"HEALTHY stays healthy", {Healthy(5), Healthy(5), Healthy(5)}, {Healthy(6), Healthy(6), Healthy(6)},
       StripeHealth::HEALTHY, StripeHealth::HEALTHY, nullptr},
      {"HEALTHY is lost", {Healthy(5), Healthy(5), Healthy(5)}, {Lost(), Healthy(5), Healthy(5)},
       StripeHealth::HEALTHY, StripeHealth::LOST, nullptr},
      {"OUTDATED is lost", {Healthy(4), Healthy(5), Healthy(5)}, {Lost(), Healthy(5), Healthy(5)},
       StripeHealth::OUTDATED, StripeHealth::LOST, nullptr},
      {"OUTDATED caught up", {Healthy(4, {4}), Healthy(5, {5}), Healthy(5, {5})},
       {Healthy(5, {5}), Healthy(5, {5}), Healthy(5, {5})}, StripeHealth::OUTDATED, StripeHealth::HEALTHY,
       "Previously outdated stripe 0 is now considered healthy after catchup"},
      {"OUTDATED with an old object", {Healthy(4, {4}), Healthy(5, {5}), Healthy(5, {5})},
       {Healthy(5, {4}), Healthy(5, {5}), Healthy(5, {5})}, StripeHealth::OUTDATED, StripeHealth::OUTDATED, nullptr},
      {"OUTDATED with a missing object", {Healthy(4, {4}), Healthy(5, {5}), Healthy(5, {5})},
       {Healthy(5), Healthy(5, {5}), Healthy(5, {5})}, StripeHealth::OUTDATED, StripeHealth::OUTDATED, nullptr},
      {"OUTDATED at the same commit", {Ungraceful(5), Healthy(5), Healthy(5)}, {Healthy(5), Healthy(5), Healthy(5)},
       StripeHealth::OUTDATED, StripeHealth::OUTDATED, nullptr},
      {"OUTDATED not at the newest commit", {Healthy(3), Healthy(5), Healthy(5)}, {Healthy(4), Healthy(5), Healthy(5)},
       StripeHealth::OUTDATED, StripeHealth::OUTDATED, nullptr},
      {"LOST stays lost", {Lost(), Healthy(5), Healthy(5)}, {Healthy(5), Healthy(5), Healthy(5)}, StripeHealth::LOST,
       StripeHealth::LOST, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeInitializedHolder(c.first, TwoPlusOne());
    ASSERT_EQ(holder->IsStripeAvailable(0), IsAvailable(c.held));
    ASSERT_EQ(holder->IsStripeUnknown(0), c.held == StripeHealth::UNKNOWN);
    ASSERT_EQ(holder->IsStripeOutdated(0), c.held == StripeHealth::OUTDATED);
    ASSERT_EQ(holder->IsStripeLost(0), c.held == StripeHealth::LOST);
    // Taken before the second update, which may replace the ids.
    const vl::vector<int64_t> held_ids = holder->GetObjectCommitIdsForStripe(0);

    // Starts after the first update, so a line logged while setting the scene cannot satisfy the
    // check at the end.
    ScopedLogCapture capture;
    auto second = MakeStripeStates(c.second);
    holder->Update(&second);
    ASSERT_NE(second, nullptr) << "a later update leaves the vector with the caller";
    // The letter tells UNUSED ("_") from HEALTHY ("H"), so the result is compared exactly and not
    // just by availability.
    EXPECT_EQ(testing_support::HealthLetterOf(*holder, 0), StripeHealthLetter(c.merged))
        << holder->ShortStateString();
    EXPECT_EQ(holder->IsStripeAvailable(0), IsAvailable(c.merged));
    EXPECT_EQ(holder->IsStripeOutdated(0), c.merged == StripeHealth::OUTDATED);
    EXPECT_EQ(holder->IsStripeLost(0), c.merged == StripeHealth::LOST);
    if (c.second[0].health == StripeHealth::UNKNOWN) {
      EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0), held_ids) << "an unknown answer keeps the held state";
    } else {
      // The ids follow any real answer, even where the health does not: a stripe that stays LOST
      // or OUTDATED still takes the list it reported.
      EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0), vl::vector<int64_t>(c.second[0].object_commit_ids));
    }
    if (c.log_line != nullptr) {
      EXPECT_TRUE(capture.Contains(c.log_line)) << c.log_line;
    }
  }
}

// The first update has nothing to merge with, so the judged answers become the state directly.
TEST(EcStateUpdateTest, FirstUpdate) {
  {
    SCOPED_TRACE("all clean at commit id 0");
    auto holder = MakeHolder();
    auto states = MakeStripeStates({Healthy(0), Healthy(0), Healthy(0), Healthy(0), Healthy(0), Healthy(0)});
    holder->Update(&states);
    EXPECT_TRUE(states == nullptr) << "the first update takes the vector over";
    EXPECT_TRUE(holder->IsInitialized());
    // The text gives the segment commit id in brackets, then the commit id and health letter of
    // each stripe, with "||" between data and code stripes.
    EXPECT_EQ(holder->ShortStateString(), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");
    EXPECT_EQ(holder->GetCurrentCommitId(), 0);
    // The holder was made with version 2; without any object commit ids the update lowers it to 1.
    EXPECT_EQ(holder->GetEcVersion(), 1);
    EXPECT_TRUE(holder->CanWrite());
  }
  {
    SCOPED_TRACE("one stripe behind");
    HolderGeometry g;
    g.k = 3;
    g.m = 1;
    auto holder = MakeInitializedHolder({Healthy(5, {5}), Healthy(5, {5}), Healthy(5, {5}), Healthy(4, {4})}, g);
    // The largest commit id is 5, so the code stripe at 4 is outdated at once, with no earlier
    // state needed.
    EXPECT_EQ(holder->ShortStateString(), "[5] 5H 5H 5H || 4O");
    EXPECT_EQ(holder->GetCurrentCommitId(), 5);
    EXPECT_EQ(holder->GetEcVersion(), 2) << "object commit ids keep the file's version";
    EXPECT_EQ(holder->GetMaxObjectCommitId(), 5);
  }
}

TEST(EcStateUpdateTest, JudgingStripesThatWereNotClosedCleanly) {
  // The counters are shared by the whole process and other tests raise them too, so differences
  // are compared and not absolute values.
  const int64_t ungraceful_before = ec_definitions::open_ungracefully_closed_stripe.Value();
  const int64_t illegal_before = ec_definitions::illegal_stripe_commit_id.Value();
  ScopedLogCapture capture;
  // Stripe 1 was closed ungracefully; stripe 2 is clean but claims an object
  // newer than its commit; stripe 3 was closed ungracefully with such an
  // object; stripe 4 is dirty with a newer object, which is a write in
  // progress, not an illegal state.
  auto holder = MakeInitializedHolder({Healthy(5, {5}), Ungraceful(5, {5}), Healthy(5, {7}), Ungraceful(5, {6}),
                                       DirtyHealthy(5, {6}), Healthy(5, {5})});
  // Stripe 1 keeps commit 5, because its object 5 is not newer. Stripes 2 and 3 claim 7 and 6 over
  // a commit of 5 and fall back to 0. Stripe 4 has a newer object as well, but its dirty flag
  // keeps it healthy.
  EXPECT_EQ(holder->ShortStateString(), "[5] 5H 5Ou 0O 0Ou || 5Hd 5H");
  EXPECT_EQ(ec_definitions::open_ungracefully_closed_stripe.Value() - ungraceful_before, 2);
  // Stripe 2 alone: the reset of stripe 3 has its cause in the ungraceful close and is not counted
  // as illegal.
  EXPECT_EQ(ec_definitions::illegal_stripe_commit_id.Value() - illegal_before, 1);
  EXPECT_TRUE(capture.Contains(
      "vol/ec-file stripe 2 in illegal state! Max object commit id 7 exceeds stripe commit id "));
  // Judging changes the health but leaves the flag in the state, so these stripes can still be
  // listed.
  EXPECT_EQ(holder->GetUngracefullyClosedStripes(), (vl::vector<int>{1, 3}));

  // Every update that meets the flag counts it again.
  auto again = MakeStripeStates({Healthy(5, {5}), Ungraceful(5, {5}), Unknown(), Unknown(), Unknown(), Unknown()});
  // The unanswered stripes bring no flag, so stripe 1 alone adds to the counter, although the
  // holder still has the flag for stripe 3.
  holder->Update(&again);
  EXPECT_EQ(ec_definitions::open_ungracefully_closed_stripe.Value() - ungraceful_before, 3);
}

TEST(EcStateUpdateTest, TheSegmentCommitIdNeverGoesBackwards) {
  auto holder = MakeInitializedHolder({Healthy(5), Healthy(5), Healthy(5), Healthy(5), Healthy(5), Healthy(5)});
  // One accessible stripe at 4 is enough to refuse the update; the lost stripe reports no commit
  // id and has no say.
  auto lower = MakeStripeStates({Healthy(4), Unknown(), Unknown(), Unknown(), Unknown(), Lost()});
  try {
    holder->Update(&lower);
    ADD_FAILURE() << "no exception";
  } catch (const VelmoraException& e) {
    EXPECT_EQ(std::string(e.what()), "EC commit ID of vol/ec-file decreased from 5 to 4");
  }
  // Nothing answered: the lower commit id means nothing.
  auto silent = MakeStripeStates({Unknown(), Unknown(), Unknown(), Unknown(), Lost(), Lost()});
  // The largest reported id is 0 here, yet no stripe was accessible, so the update is accepted and
  // the segment stays at 5.
  holder->Update(&silent);
  EXPECT_EQ(holder->GetCurrentCommitId(), 5);
  // The accepted update still records the two lost stripes. Their answers replaced the held state
  // with an empty one, hence 0, while the unknown ones kept commit 5.
  EXPECT_EQ(holder->ShortStateString(), "[5] 5H 5H 5H 5H || 0L 0L");
}

TEST(EcStateUpdateTest, ARefusedUpdateLeavesTheHolderAsItWas) {
  auto record = std::make_shared<RecordingOpenFileInfo>();
  // The stripes differ in rows and health, so that any part of the refused answer that leaked
  // through would show in the text, the document or the ids.
  auto holder = MakeInitializedHolder(
      {Healthy(5, {5, 5}), Healthy(5, {5, 5}), Healthy(5, {5, 5}), Healthy(5, {5}), Healthy(5, {5, 5}), Outdated(4)},
      {}, record);
  // The text, the full document and the number of publications are all compared again after the
  // refusal, since each could change without the others.
  const std::string text = holder->ShortStateString();
  const std::string document = holder->StateDocument();
  const int published = record->publications();

  // A stale answer: older commits, other objects, one stripe lost.
  auto stale = MakeStripeStates({Healthy(4, {4}), Healthy(4, {4}), Lost(), Healthy(4, {4, 3}),
                                 Healthy(4, {4, 4, 4}), Healthy(4, {9})});
  // The largest commit id in the answer is 4, below the held 5, and accessible stripes reported
  // it.
  EXPECT_THROW(holder->Update(&stale), VelmoraException);

  EXPECT_EQ(holder->ShortStateString(), text);
  EXPECT_EQ(holder->StateDocument(), document);
  // A leaked merge would show {4, 3} here.
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(3), (vl::vector<int64_t>{5}));
  EXPECT_EQ(holder->GetCommitIdToWriteBack(1), 6) << "writes keep taking ids from the accepted state";
  // The stale answer of stripe 5 claims object id 9. The merge raises its working maximum to that,
  // which must not reach the holder.
  EXPECT_EQ(holder->GetMaxObjectCommitId(), 5);
  EXPECT_EQ(holder->GetEcVersion(), 2);
  EXPECT_EQ(record->publications(), published);
  // 3 is the segment index of the default geometry, under which the holder publishes its text.
  EXPECT_EQ(record->text(3), text);
}

// Runs each changing operation on a fresh holder and counts how often the open-file record is
// written. A refused or unpublished change must count 0, and one with several steps must not count
// more than 1.
TEST(EcStateUpdateTest, EveryChangePublishesOnce) {
  struct Case {
    const char* name;
    std::function<void(EcStateHolder&)> change;
    // Counted from after the setup, which has a publication of its own.
    int publications;
  };
  // The second write adds nothing because the stripe is already dirty. The refused commit takes
  // all stripes to 2 while the segment is at 3. The refresh answers at 2, one behind the segment,
  // so they are taken over.
  const std::vector<Case> cases = {
      {"update", [](EcStateHolder& h) {
         auto states = MakeStripeStates({Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Unknown()});
         h.Update(&states);
       }, 1},
      {"refused update", [](EcStateHolder& h) {
         auto states = MakeStripeStates({Healthy(2), Healthy(2), Healthy(2), Healthy(2), Healthy(2), Healthy(2)});
         EXPECT_THROW(h.Update(&states), VelmoraException);
       }, 0},
      {"refresh", [](EcStateHolder& h) {
         auto fresh = MakeStripeStates({Healthy(2), Healthy(2), Healthy(2), Healthy(2), Healthy(2), Healthy(2)});
         h.RefreshStripes({1, 2}, *fresh);
       }, 1},
      {"first write of a clean stripe", [](EcStateHolder& h) { h.UpdateObjectCommitIds(0, 0, 4); }, 1},
      {"second write of a dirty stripe", [](EcStateHolder& h) {
         h.UpdateObjectCommitIds(0, 0, 4);
         h.UpdateObjectCommitIds(0, 1, 4);
       }, 1},
      {"commit", [](EcStateHolder& h) { h.ReflectCommit(4, {0, 1, 2, 3, 4, 5}, false); }, 1},
      {"refused commit", [](EcStateHolder& h) {
         EXPECT_THROW(h.ReflectCommit(2, {0, 1, 2, 3, 4, 5}, false), VelmoraException);
       }, 0},
      {"truncate", [](EcStateHolder& h) { h.ReflectTruncate(4, {0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}); }, 1},
      {"resize for catch-up", [](EcStateHolder& h) { h.ResizeObjectCommitIds(5, 100, 4); }, 0},
      {"mark lost", [](EcStateHolder& h) { h.MarkLost(1); }, 1},
      {"mark outdated", [](EcStateHolder& h) { h.MarkOutdated(1); }, 1},
      {"reset for rebuild", [](EcStateHolder& h) { h.ResetStripeForRebuild(1); }, 1},
      {"emergency reading", [](EcStateHolder& h) { h.ResetForEmergencyReading(); }, 1},
      {"row written", [](EcStateHolder& h) { h.MarkCodingRowWritten(1); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<RecordingOpenFileInfo>();
    auto holder =
        MakeInitializedHolder({Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3)}, {}, record);
    // The one publication is that of the first Update inside MakeInitializedHolder.
    ASSERT_EQ(record->publications(), 1);
    c.change(*holder);
    EXPECT_EQ(record->publications() - 1, c.publications);
    // (Catch-up's resize marks the stripe dirty without publishing.)
    if (c.publications > 0) {
      // The count alone would also pass for an outdated text; this shows that the publication came
      // after the change.
      EXPECT_EQ(record->text(3), holder->ShortStateString());
    }
  }
}

TEST(EcStateUpdateTest, RefreshTakesFreshStatesOfTheListedStripesOnly) {
  auto holder = MakeInitializedHolder({Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3)});
  // Stripe 0 answers one commit behind the segment: taken.  Stripe 1 at the
  // segment commit: outdated.  Stripe 2 unknown: unchanged.  Stripe 3 is not
  // listed.
  auto fresh = MakeStripeStates({Healthy(2, {2}), Healthy(3), Unknown(), Lost(), Healthy(2), Healthy(2)});
  holder->RefreshStripes({0, 1, 2}, *fresh);
  // Stripe 1 turns outdated but keeps its held commit 3. The lost answer for stripe 3 has no
  // effect, as that stripe was not asked for.
  EXPECT_EQ(holder->ShortStateString(), "[3] 2H 3O 3H 3H || 3H 3H");
  // The ids come over together with the commit id when an answer is taken.
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0), (vl::vector<int64_t>{2}));
}

// Writes rows of one stripe out of order and follows the list, the flags and the largest id until
// a commit clears them.
TEST(EcStateUpdateTest, UpdateObjectCommitIdsPadsAndRaisesTheFlags) {
  auto holder = MakeInitializedHolder({Healthy(0), Healthy(0), Healthy(0), Healthy(0), Healthy(0), Healthy(0)});
  ASSERT_EQ(holder->ShortStateString(), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");
  EXPECT_FALSE(holder->NeedsCommit());
  holder->UpdateObjectCommitIds(1, 0, 1);
  holder->UpdateObjectCommitIds(1, 1, 1);
  holder->UpdateObjectCommitIds(1, 2, 1);
  holder->UpdateObjectCommitIds(1, 7, 2);
  // Row 7 was written when the list had three entries, so rows 3 to 6 were filled with 0.
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(1), (vl::vector<int64_t>{1, 1, 1, 0, 0, 0, 0, 2}));
  holder->UpdateObjectCommitIds(1, 4, 3);
  // A row that was padded before is overwritten in place, and the list does not grow.
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(1), (vl::vector<int64_t>{1, 1, 1, 0, 3, 0, 0, 2}));
  EXPECT_TRUE(holder->NeedsCommit());
  EXPECT_EQ(holder->GetMaxObjectCommitId(), 3);
  // The first write turned UNUSED into HEALTHY and set the dirty flag. The commit ids stay 0,
  // because writing objects commits nothing.
  EXPECT_EQ(holder->ShortStateString(), "[0] 0_ 0Hd 0_ 0_ || 0_ 0_");

  holder->ReflectCommit(3, {0, 1, 2, 3, 4, 5}, false);
  EXPECT_FALSE(holder->NeedsCommit());
  // A write under an id the segment has already committed needs no commit.
  holder->UpdateObjectCommitIds(2, 0, 3);
  // The id 3 equals the segment commit id, and the flag rises only for a larger one.
  EXPECT_FALSE(holder->NeedsCommit());
}

TEST(EcStateUpdateTest, ReflectCommit) {
  // Stripe 1 starts OUTDATED because of its flag, stripe 2 because of its commit id, and stripe 5
  // is lost, so the commit below meets several starting healths.
  auto holder = MakeInitializedHolder(
      {Healthy(3, {3}), Ungraceful(3, {3}), Outdated(2, {2}), Healthy(3, {3}), Healthy(3, {3}), Lost()});
  // Id 4 is above the segment commit 3 and raises the needs-commit flag that the commit has to
  // clear.
  holder->UpdateObjectCommitIds(0, 0, 4);
  holder->MarkCodingRowWritten(0);
  ASSERT_TRUE(holder->NeedsCommit());
  holder->ReflectCommit(4, {0, 1, 2, 4}, false);
  // The committed stripes are all healthy at 4. Stripe 1 keeps its "u" because not all objects
  // were reported as restored, and stripe 3, left out of the commit, stays at 3.
  EXPECT_EQ(holder->ShortStateString(), "[4] 4H 4Hu 4H 3H || 4H 0L");
  EXPECT_EQ(holder->GetCurrentCommitId(), 4);
  EXPECT_FALSE(holder->NeedsCommit());
  // The row was marked under commit 3; the new commit starts with no rows written.
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(0));
  EXPECT_EQ(holder->GetEcVersion(), 2);
  holder->ReflectCommit(5, {1, 3}, true);
  // With all objects restored the "u" of stripe 1 is gone. The segment is at 5, since it follows
  // the largest stripe commit id, although other stripes remain at 4.
  EXPECT_EQ(holder->ShortStateString(), "[5] 4H 5H 4H 5H || 4H 0L");

  // Committing every stripe to a lower id would lower the segment's:
  // refused, and nothing changes.
  ScopedLogCapture capture;
  try {
    // Stripe 5 is the one left out, and it is lost at commit 0, so the largest id after this
    // commit would be 3, below the current 5.
    holder->ReflectCommit(3, {0, 1, 2, 3, 4}, false);
    ADD_FAILURE() << "no exception";
  } catch (const VelmoraException& e) {
    // rfind with position 0 tests for a prefix. The message goes on with the state document, whose
    // content is not compared here. The stripe numbers appear in sorted order.
    EXPECT_EQ(std::string(e.what()).rfind("max_stripe_commit_id >= current_commit_id_ has failed: vol/ec-file "
                                          "new_commit_id: 3 committed_stripes: 0,1,2,3,4 {",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_TRUE(capture.Contains("Throwing as max_stripe_commit_id >= current_commit_id_ has failed: "));
  EXPECT_EQ(holder->ShortStateString(), "[5] 4H 5H 4H 5H || 4H 0L");

  // Without object commit ids the file is at the first version.
  auto bare = MakeInitializedHolder({Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3)});
  bare->ReflectCommit(4, {0, 1, 2, 3, 4, 5}, false);
  // The first update had already set version 1, for want of object commit ids; the commit must
  // keep it there.
  EXPECT_EQ(bare->GetEcVersion(), 1);
}

TEST(EcStateUpdateTest, ReflectTruncateSizes) {
  // The object size of the default geometry, on which all row counts below depend.
  const int64_t object = 1 << 20;
  auto holder = MakeInitializedHolder({Healthy(0), Healthy(0), Healthy(0), Healthy(0), Healthy(0), Healthy(0)});
  ASSERT_EQ(holder->ShortStateString(), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");
  // Stripe 0 and the code stripes to two and a half objects, stripe 1 to
  // nothing.
  const int64_t two_and_a_half = object * 5 / 2;
  // The row counts have to agree for this to be accepted: stripe 0 and both code stripes get three
  // rows. Stripes 2 and 3 are not listed and stay unused.
  holder->ReflectTruncate(2, {two_and_a_half, 0, 0, 0, two_and_a_half, two_and_a_half}, {0, 1, 4, 5});
  // Two and a half objects round up to three rows. The list was empty, so the first two rows are
  // padding, and the last one gets the truncate's id.
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0), (vl::vector<int64_t>{0, 0, 2}));
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(1), (vl::vector<int64_t>{}));
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(4), (vl::vector<int64_t>{0, 0, 2}));
  // Stripe 1 lost all its rows, yet it is HEALTHY and dirty like the others. The segment stays at
  // commit 0, because a truncate commits nothing by itself.
  EXPECT_EQ(holder->ShortStateString(), "[0] 0Hd 0Hd 0_ 0_ || 0Hd 0Hd");
  EXPECT_EQ(holder->GetMaxObjectCommitId(), 2);

  // A shorter truncate cuts the list and stamps the new last row.
  holder->ReflectTruncate(3, {object, 0, 0, 0, 0, 0}, {0});
  // Row 0 is now the last row and takes the id 3. With a single stripe listed the row counts are
  // not compared, so the code stripes may still have three rows.
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0), (vl::vector<int64_t>{3}));

  // Catch-up resizes without touching the health.
  holder->ResizeObjectCommitIds(5, object + 1, 3);
  // One byte beyond an object needs a second row. Row 0 keeps its 0, and row 1 gets the id.
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(5), (vl::vector<int64_t>{0, 3}));
  holder->ResizeObjectCommitIds(3, object, 3);
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(3), (vl::vector<int64_t>{3}));
  // Stripe 3 shows "_d": the resize made it dirty but left it UNUSED, unlike a write or a
  // truncate.
  EXPECT_EQ(holder->ShortStateString(), "[0] 0Hd 0Hd 0_ 0_d || 0Hd 0Hd");
}

TEST(EcStateUpdateTest, ATruncateWhoseRowCountsDisagreeIsRefused) {
  const int64_t object = 1 << 20;
  // Data stripe 0 holds three rows; code stripe 4 would hold two after the
  // truncate: the stripes reported sizes that do not fit together.
  auto holder = MakeInitializedHolder(
      {Healthy(3, {3, 3, 3}), Healthy(3, {3, 3, 3}), Healthy(3, {3, 3}), Healthy(3, {3, 3}), Healthy(3, {3, 3, 3}),
       Healthy(3, {3, 3, 3})});
  // The document includes the object commit ids, so comparing it later would reveal a row that was
  // cut and not put back.
  const std::string document = holder->StateDocument();
  ScopedLogCapture capture;
  try {
    // Stripe 4 is cut to two rows while the data stripes reach three. The shorter data stripes 2
    // and 3 do no harm, as their largest count is what the code stripes are compared with.
    holder->ReflectTruncate(4, {3 * object, 3 * object, 2 * object, 2 * object, 2 * object, 3 * object}, {4, 5});
    ADD_FAILURE() << "no exception";
  } catch (const VelmoraException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("max_object_commit_ids == 0 || stripe_states_->at(i).ec_state."
                                          "object_commit_ids_size() == max_object_commit_ids has failed: {",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_TRUE(capture.Contains("Throwing as max_object_commit_ids == 0 || "));
  EXPECT_EQ(holder->StateDocument(), document);
  // The truncate had already raised the largest id to 4 when it was refused, so this has to be put
  // back separately from the stripe states.
  EXPECT_EQ(holder->GetMaxObjectCommitId(), 3);

  // The same truncate to sizes that agree is taken.
  holder->ReflectTruncate(4, {3 * object, 3 * object, 2 * object, 2 * object, 3 * object, 3 * object}, {4, 5});
  // Three whole objects keep three rows, and the last one alone is stamped with 4.
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(4), (vl::vector<int64_t>{3, 3, 4}));
}

TEST(EcStateUpdateTest, ValidateStripesAreCommitableRefusals) {
  // Segment commit 5: data stripe 1 wrote row 1 under 6, which the others
  // (but stripe 0) also hold; stripe 3 misses it; code stripe 5 has fewer
  // rows than the data stripes; stripe 2 is lost.
  auto make = [] {
    // The written stripes are dirty; clean ones with object 6 over commit 5 would be judged
    // illegal, and the setup would lose its healthy stripes.
    return MakeInitializedHolder({DirtyHealthy(5, {5, 6}), DirtyHealthy(5, {5, 6}), Lost(), DirtyHealthy(5, {5, 4}),
                                  DirtyHealthy(5, {5, 6}), DirtyHealthy(5, {5})});
  };
  struct Case {
    const char* name;
    std::unordered_set<int> stripes;
    int64_t commit_id;
    bool repair_overwrite;
    const char* expression;  // null: accepted
    // The part after the file name in the exception text; for the short code stripe that is just
    // its number.
    const char* message;
  };
  // Each refusal lists a single stripe, because the order in which a set is walked is not fixed
  // and another stripe could fail first. Stripe 2 serves two cases: an ordinary commit skips it as
  // lost, and a repair to id 0 accepts it because it holds no object commit ids.
  const std::vector<Case> cases = {
      {"up to date", {0, 1, 4}, 6, false, nullptr, nullptr},
      {"a lost stripe is skipped", {0, 2}, 6, false, nullptr, nullptr},
      {"commit id 0 without repair", {0}, 0, false,
       "commit_id > 0 || (repair_overwrite && ec_state.object_commit_ids_size() == 0)",
       "Commit to ID 0 is only allowed for repairs"},
      {"commit id 0 repairing a stripe with objects", {0}, 0, true,
       "commit_id > 0 || (repair_overwrite && ec_state.object_commit_ids_size() == 0)",
       "Commit to ID 0 is only allowed for repairs"},
      {"commit id 0 repairing an empty stripe", {2}, 0, true, nullptr, nullptr},
      {"a code stripe short of rows", {5}, 6, false,
       "stripe_no < num_data_stripes_ || ec_state.object_commit_ids_size() >= max_healthy_data_object_rows", "5"},
      {"an object newer than the commit", {0}, 5, false, "ec_state.object_commit_ids(i) <= commit_id",
       "Cannot commit to 5"},
      {"an object that is not the newest", {3}, 6, false,
       "commit_id < current_commit_id_ || ec_state.object_commit_ids(i) == 0 || "
       "ec_state.object_commit_ids(i) == row_commit_id",
       "Cannot commit stripe 3 to 6: Object 1 is not up-to-date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = make();
    if (c.expression == nullptr) {
      EXPECT_NO_THROW(holder->ValidateStripesAreCommitable(c.stripes, c.commit_id, c.repair_overwrite));
      continue;
    }
    // All these refusals carry the same sentence and the file name before their own text. The
    // brace opens the state document, which is checked for separately.
    const std::string expected = std::string(c.expression) +
                                 " has failed: We're sorry you hit a bug! Please contact Velmora support and include "
                                 "this message: vol/ec-file " +
                                 c.message + " {";
    try {
      holder->ValidateStripesAreCommitable(c.stripes, c.commit_id, c.repair_overwrite);
      ADD_FAILURE() << "no exception";
    } catch (const VelmoraException& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(expected, 0), 0u) << what;
      EXPECT_NE(what.find("\"object_commit_ids\""), std::string::npos) << "the full state goes with it";
    }
  }
}

// The final values are exact although the threads interleave freely, since no two kinds of thread
// write the same fields of the same stripe.
TEST(EcStateUpdateTest, ObjectCommitIdsRecordedWhileTheStateIsReadAndCommitted) {
  // Writers record objects of stripes 0 to 3 while another thread merges
  // answers (the written stripes answer UNKNOWN, so the merge keeps what the
  // writers recorded) and a third commits the code stripes.
  constexpr int kWriters = 4;
  constexpr int kRows = 200;
  HolderGeometry g;
  // The default of 16 rows would make the row check fail at the seventeenth write.
  g.num_coding_rows = kRows;
  auto holder = MakeInitializedHolder({Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1)}, g);
  // Counts the writers plus the merging and the committing thread. All must arrive before any goes
  // on, so a thread added without raising the count would not be waited for.
  std::latch start(kWriters + 2);
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    // The writer number is captured by value because the loop variable changes while the thread
    // runs.
    threads.emplace_back([&, writer] {
      start.arrive_and_wait();
      for (int row = 0; row < kRows; ++row) {
        holder->UpdateObjectCommitIds(writer, row, 2);
        // Each stripe has one writer, so the id just recorded must be readable at once, whatever
        // the merge does in between. A merge that installed an older copy would show here.
        EXPECT_EQ(holder->GetObjectCommitId(writer, row), 2);
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (!writers_done.load()) {
      // The largest answered commit id is 1, equal to the segment's, so none of these updates is
      // refused.
      auto states = MakeStripeStates({Unknown(), Unknown(), Unknown(), Unknown(), Healthy(1), Healthy(1)});
      holder->Update(&states);
      holder->ShortStateString();
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (!writers_done.load()) {
      // Committing to the current id keeps the segment at 1 and is not refused. It does clear the
      // needs-commit flag at arbitrary moments, so the end of the test does not check that flag.
      holder->ReflectCommit(1, {4, 5}, false);
      holder->NeedsCommit();
    }
  });
  // The writers are joined before the flag is set, so the other two threads keep looping until the
  // last write is done. Their places in the vector follow those of the writers.
  for (int writer = 0; writer < kWriters; ++writer) threads[writer].join();
  writers_done.store(true);
  threads[kWriters].join();
  threads[kWriters + 1].join();

  for (int writer = 0; writer < kWriters; ++writer) {
    // One lost write would leave a 0 or a shorter list.
    EXPECT_EQ(holder->GetObjectCommitIdsForStripe(writer), vl::vector<int64_t>(kRows, 2)) << writer;
  }
  EXPECT_EQ(holder->GetMaxObjectCommitId(), 2);
  EXPECT_EQ(holder->GetCurrentCommitId(), 1);
  // The writers' stripes stay dirty at commit 1, because the commits covered the code stripes
  // alone.
  EXPECT_EQ(holder->ShortStateString(), "[1] 1Hd 1Hd 1Hd 1Hd || 1H 1H");
}

}  // namespace
}  // namespace velmora
