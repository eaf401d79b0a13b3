// The EC state holder's queries, marks and checks, against the holder alone.
#include "ec/ec_state_holder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "ec/ec_definitions.h"
#include "ec/ec_state_test_support.h"
#include "ec/stripe_state.h"

namespace velmora {
namespace {

using testing_support::Healthy;
using testing_support::HolderGeometry;
using testing_support::Lost;
using testing_support::MakeHolder;
using testing_support::MakeInitializedHolder;
using testing_support::Outdated;
using testing_support::RecordingOpenFileInfo;
using testing_support::StripeSpec;
using testing_support::Unknown;

// Builds holders of four data and two code stripes from lists of stripe specs and compares their
// answers with expected tables. ShortStateString works as the snapshot of a holder: the segment
// commit id in brackets, then per stripe its commit id, a health letter, d for dirty and u for
// closed ungracefully, so a test can show both what a call changed and what it left alone. Where
// publishing matters, a RecordingOpenFileInfo is handed to the holder and its count is compared
// with one taken before the call. Failure tests separate exceptions from violated contracts, which
// end the process.
TEST(EcStateHolderTest, AvailabilityFollowsTheStripeHealths) {
  // k = 4, m = 2, one required code stripe write; the segment stands at
  // commit id 3, so HEALTHY answers at 3 stay HEALTHY.
  struct Case {
    const char* name;
    std::vector<StripeSpec> stripes;
    bool can_read;
    bool can_write;
    // Stripe numbers in ascending order, since the vectors are compared element by element.
    // Unknown, outdated and lost stripes all belong here.
    vl::vector<int> unavailable;
    // An outdated stripe is still known, so in the "one outdated" case stripe 2 stands in both
    // lists; unknown and lost stripes are missing here.
    vl::vector<int> known;
    bool unavailable_data_stripe;
    bool tolerates_outdated;
    // The expected values are the one required code stripe write plus one for each unavailable
    // data stripe. With stripes 0, 2 and 4 unknown that is 1 + 2 = 3, because stripe 4 is a code
    // stripe and adds nothing.
    int32_t parity_writes_needed;
  };
  // Reading takes four available stripes and writing takes five, so the cases sit around these
  // limits: one stripe away leaves 5 and both work, two leave 4 and only reading works, three
  // leave 3 and neither does.
  const std::vector<Case> cases = {
      {"all healthy", {Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3)},
       true, true, {}, {0, 1, 2, 3, 4, 5}, false, true, 1},
      {"two unknown code stripes", {Healthy(3), Healthy(3), Healthy(3), Healthy(3), Unknown(), Unknown()},
       true, false, {4, 5}, {0, 1, 2, 3}, false, true, 1},
      {"one unknown data stripe", {Healthy(3), Unknown(), Healthy(3), Healthy(3), Healthy(3), Healthy(3)},
       true, true, {1}, {0, 2, 3, 4, 5}, true, true, 2},
      {"one outdated", {Healthy(3), Healthy(3), Outdated(2), Healthy(3), Healthy(3), Healthy(3)},
       true, true, {2}, {0, 1, 2, 3, 4, 5}, true, true, 2},
      {"two lost", {Lost(), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Lost()},
       true, false, {0, 5}, {1, 2, 3, 4}, true, false, 2},
      {"three unknown", {Unknown(), Healthy(3), Unknown(), Healthy(3), Unknown(), Healthy(3)},
       false, false, {0, 2, 4}, {1, 3, 5}, true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeInitializedHolder(c.stripes);
    EXPECT_EQ(holder->CanRead(), c.can_read);
    EXPECT_EQ(holder->CanWrite(), c.can_write);
    EXPECT_EQ(holder->GetUnavailableStripes(), c.unavailable);
    EXPECT_EQ(holder->GetKnownStripes(), c.known);
    EXPECT_EQ(holder->HasUnavailableDataStripe(), c.unavailable_data_stripe);
    EXPECT_EQ(holder->CanTolerateOutdatedStripes(), c.tolerates_outdated);
    EXPECT_EQ(holder->GetNumParityWritesNeeded(), c.parity_writes_needed);
    EXPECT_EQ(holder->CountHealthyOrUninitializedStripes(), 6 - static_cast<int32_t>(c.unavailable.size()));
    for (int stripe = 0; stripe < 6; ++stripe) {
      // The per-stripe answers are compared with the free functions on the health given in the
      // spec, so this loop checks that the holder applies the same rules to the right stripe,
      // while the lists above pin what the rules answer.
      const StripeHealth health = c.stripes[stripe].health;
      EXPECT_EQ(holder->IsStripeAvailable(stripe), IsAvailable(health)) << stripe;
      EXPECT_EQ(holder->IsStripeAccessible(stripe), IsAccessible(health)) << stripe;
      EXPECT_EQ(holder->IsStripeUpToDate(stripe), health == StripeHealth::HEALTHY) << stripe;
    }
  }
}

TEST(EcStateHolderTest, StripeListsAndCounts) {
  // All four healths occur, so each query has to pick its own subset: the unhealthy stripes 1, 2,
  // 3 and 5 split into 1 and 5 lost, 2 outdated and 3 unknown.
  auto holder = MakeInitializedHolder({Healthy(3), Lost(), Outdated(2), Unknown(), Healthy(3), Lost()});
  EXPECT_EQ(holder->GetCurrentHealthyStripes(), (vl::vector<int>{0, 4}));
  EXPECT_EQ(holder->GetCurrentUnhealthyStripes(), (vl::vector<int>{1, 2, 3, 5}));
  EXPECT_EQ(holder->CountUnknownStripes(), 1);
  EXPECT_EQ(holder->CountLostStripes(), 2);
  // Stripes 1, 2 and 5. The unknown stripe 3 stays out, as nothing is known of how far it got.
  EXPECT_EQ(holder->CountOutdatedOrLostStripes(), 3);
  EXPECT_TRUE(holder->NeedsCatchUp());
  EXPECT_TRUE(holder->IsStripeUnknown(3));
  EXPECT_TRUE(holder->IsStripeOutdated(2));
  EXPECT_TRUE(holder->IsStripeLost(5));
  // Data stripes from the second on hold nothing of this row; stripe 4 is
  // excluded by the caller.
  EXPECT_EQ(holder->GetAvailableStripes(1, {4}), (vl::vector<int>{0}));
  // Data stripes 1 to 3 are lost, outdated and unknown, so asking for all four data stripes adds
  // none of them; code stripe 4 is back only because it is no longer excluded.
  EXPECT_EQ(holder->GetAvailableStripes(4, {}), (vl::vector<int>{0, 4}));

  auto clean = MakeInitializedHolder({Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3)});
  EXPECT_FALSE(clean->NeedsCatchUp());
  EXPECT_FALSE(clean->HasDirtyStripe());
  EXPECT_TRUE(clean->GetUngracefullyClosedStripes().empty());
}

TEST(EcStateHolderTest, MarksAndResets) {
  // Stripe 0 gets object commit ids so that the reset further down has something to clear, and
  // stripe 5 starts LOST to try the mark that must not weaken it.
  auto holder = MakeInitializedHolder({Healthy(3, {3, 2}), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Lost()});
  holder->MarkOutdated(5);
  EXPECT_TRUE(holder->IsStripeLost(5)) << "a lost stripe stays lost";
  holder->MarkOutdated(1);
  EXPECT_TRUE(holder->IsStripeOutdated(1));
  // The other direction is allowed: an outdated stripe can still become lost.
  holder->MarkLost(1);
  EXPECT_TRUE(holder->IsStripeLost(1));

  holder->ResetStripeForRebuild(0);
  EXPECT_TRUE(holder->IsStripeOutdated(0));
  EXPECT_EQ(holder->GetNumObjectCommitIdsForStripe(0), 0);
  // Stripe 1 keeps commit id 3 through both marks, whereas the rebuild reset puts stripe 0 back to
  // commit id 0. The 0 of stripe 5 comes from its spec, not from a mark.
  EXPECT_EQ(holder->ShortStateString(), "[3] 0O 3L 3H 3H || 3H 0L");

  // Emergency reading overrides what was marked before: even the lost stripes 1 and 5 turn
  // HEALTHY, all at commit id 0, while the segment commit id stays 3.
  holder->ResetForEmergencyReading();
  for (int stripe = 0; stripe < 6; ++stripe) EXPECT_TRUE(holder->IsStripeAvailable(stripe)) << stripe;
  EXPECT_TRUE(holder->CanRead());
  // Six available stripes would be enough for a write by count, so the refusal comes from the
  // emergency mode itself.
  EXPECT_FALSE(holder->CanWrite());
  EXPECT_EQ(holder->ShortStateString(), "[3] 0H 0H 0H 0H || 0H 0H");
}

TEST(EcStateHolderTest, AStripeNumberOutOfRangeThrowsAndChangesNothing) {
  // One holder serves all calls. That works only because a rejected call leaves it untouched,
  // which is checked after each of them.
  auto holder = MakeInitializedHolder({Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3)});
  // Valid stripe numbers are 0 to 5, and the calls try -1, 6 and 7. ApplyOperationResult gets five
  // successes where four are required, so it is the 9 in the list of stripes to mark that has to
  // stop it.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"IsStripeAvailable", [&] { holder->IsStripeAvailable(6); }},
      {"MarkLost", [&] { holder->MarkLost(-1); }},
      {"MarkOutdated", [&] { holder->MarkOutdated(6); }},
      {"ResetStripeForRebuild", [&] { holder->ResetStripeForRebuild(7); }},
      {"GetObjectCommitId", [&] { holder->GetObjectCommitId(6, 0); }},
      {"ApplyOperationResult", [&] { holder->ApplyOperationResult({0, 1, 2, 3, 4}, {9}, {}, 4, false); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), std::out_of_range);
    EXPECT_EQ(holder->ShortStateString(), "[3] 3H 3H 3H 3H || 3H 3H");
  }
}

TEST(EcStateHolderTest, ApplyOperationResultHasThreeOutcomes) {
  struct Case {
    const char* name;
    vl::vector<int> succeeded;
    vl::vector<int> to_mark_outdated;
    // Decides whether a success on a stripe that is already OUTDATED adds to the required number.
    // For {0, 1, 2, 3} with stripe 2 outdated it makes the difference between four successes and
    // three.
    bool outdated_counts;
    // When set, the answer below is not compared with a return value, but it must still be false
    // because the publication check at the end uses it.
    bool throws;
    bool answer;
    // The marks are applied all together or not at all: stripes 4 and 5 change only in the cases
    // that answer true.
    const char* text_after;
  };
  // Stripe 2 starts OUTDATED; every case marks stripe 4 outdated and stripe
  // 5 lost when it succeeds; four stripes are required.
  const std::vector<Case> cases = {
      {"three successes", {0, 1, 3}, {4}, false, false, false, "[3] 3H 3H 2O 3H || 3H 3H"},
      {"four successes", {0, 1, 3, 4}, {4}, false, false, true, "[3] 3H 3H 2O 3H || 3O 3L"},
      {"an outdated success counts when asked", {0, 1, 2, 3}, {4}, true, false, true,
       "[3] 3H 3H 2O 3H || 3O 3L"},
      {"an outdated success does not count otherwise", {0, 1, 2, 3}, {4}, false, false, false,
       "[3] 3H 3H 2O 3H || 3H 3H"},
      {"two successes", {0, 1}, {4}, false, true, false, "[3] 3H 3H 2O 3H || 3H 3H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<RecordingOpenFileInfo>();
    auto holder = MakeInitializedHolder({Healthy(3), Healthy(3), Outdated(2), Healthy(3), Healthy(3), Healthy(3)},
                                        {}, record);
    // Taken after the holder was set up, so that only publications of the tested call are counted.
    const int published = record->publications();
    if (c.throws) {
      try {
        holder->ApplyOperationResult(c.succeeded, c.to_mark_outdated, {5}, 4, c.outdated_counts);
        // Without this line a call that returns normally would skip the catch block and let the
        // case pass.
        ADD_FAILURE() << "no exception";
      } catch (const EcErrorException& e) {
        // The state inside the message still shows stripes 4 and 5 as 3H, so the exception is
        // raised before any mark is made.
        EXPECT_EQ(std::string(e.what()), "Operation cannot succeed, too many stripes lost [3] 3H 3H 2O 3H || 3H 3H");
        EXPECT_EQ(e.posix_errno(), EIO);
        EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_LOST);
      }
    } else {
      EXPECT_EQ(holder->ApplyOperationResult(c.succeeded, c.to_mark_outdated, {5}, 4, c.outdated_counts), c.answer);
    }
    EXPECT_EQ(holder->ShortStateString(), c.text_after);
    // One publication per mark.
    EXPECT_EQ(record->publications() - published, c.answer ? 2 : 0);
  }
}

TEST(EcStateHolderTest, ReadabilityChecksTellTemporaryFromLastingFailures) {
  struct Case {
    const char* name;
    std::vector<StripeSpec> stripes;
    int posix_errno;  // 0: readable
    // Not compared for a readable case, which leaves the loop before the checks of the exception.
    int ec_error;
    const char* text;
  };
  // What counts is whether the unknown stripes could bring the file back. Three outdated or lost
  // stripes leave at most three of the four needed, whatever returns, hence EPERM. With two such
  // stripes and one unknown, its return would give 3 + 1 = 4, hence EAGAIN.
  const std::vector<Case> cases = {
      {"readable", {Healthy(3), Healthy(3), Healthy(3), Healthy(3), Unknown(), Unknown()}, 0, 0, ""},
      {"three outdated or lost", {Healthy(3), Healthy(3), Healthy(3), Outdated(2), Lost(), Lost()}, EPERM,
       EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
       "File vol/ec-file is not readable as too many stripes are outdated or lost."},
      {"three unknown", {Healthy(3), Healthy(3), Healthy(3), Unknown(), Unknown(), Unknown()}, EAGAIN,
       EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
       "File vol/ec-file is not readable. Please make sure that all devices and services are available."},
      {"two outdated and one unknown", {Healthy(3), Healthy(3), Healthy(3), Unknown(), Lost(), Outdated(1)},
       EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
       "File vol/ec-file is not readable. Please make sure that all devices and services are available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeInitializedHolder(c.stripes);
    if (c.posix_errno == 0) {
      EXPECT_NO_THROW(holder->CheckReadable());
      continue;
    }
    try {
      holder->CheckReadable();
      ADD_FAILURE() << "no exception";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.posix_errno(), c.posix_errno);
      EXPECT_EQ(e.ec_error(), c.ec_error);
    }
  }
}

TEST(EcStateHolderTest, TooManyLostStripesForAWriteOrARead) {
  // The argument of the check selects the limit: false asks for reading, where a 4+2 code bears
  // two lost stripes, and true asks for writing, where five stripes are needed and only one may be
  // lost.
  auto two_lost = MakeInitializedHolder({Healthy(3), Lost(), Healthy(3), Healthy(3), Healthy(3), Lost()});
  EXPECT_NO_THROW(two_lost->CheckNotTooManyStripesLost(false));
  try {
    two_lost->CheckNotTooManyStripesLost(true);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(std::string(e.what()),
              "In total 2 stripes of file vol/ec-file are erroneous on segment 3 with 4+2 code which can only "
              "tolerate up to 1 failing stripes to write. [3] 3H 0L 3H 3H || 3H 0L Please make sure that all "
              "devices and services are available.");
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_LOST);
  }
  auto three_lost = MakeInitializedHolder({Lost(), Lost(), Healthy(3), Healthy(3), Healthy(3), Lost()});
  try {
    three_lost->CheckNotTooManyStripesLost(false);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    // The read text lacks the words "to write" before the full stop, so this fragment tells it
    // from the write text; the rest of the message is not compared.
    EXPECT_NE(std::string(e.what()).find("can only tolerate up to 2 failing stripes. [3]"), std::string::npos)
        << e.what();
  }
}

TEST(EcStateHolderTest, ConvertEcVersion) {
  // Negative input ends at 0, and from 2 on the kept number is one less than the given one. As 1
  // stays 1, both 1 and 2 lead to 1.
  const std::vector<std::pair<int32_t, int32_t>> cases = {{-1, 0}, {0, 0}, {1, 1}, {2, 1}, {3, 2}, {7, 6}};
  for (const auto& [given, kept] : cases) EXPECT_EQ(ConvertEcVersion(given), kept) << given;
}

TEST(EcStateHolderTest, ObjectCommitIdQueries) {
  // Segment commit 5.  Stripe 0 wrote row 1 under 6 (not committed yet);
  // stripe 3 stands at an older commit and is outdated; stripe 4 is
  // healthy but without object commit ids.
  auto holder = MakeInitializedHolder(
      {{StripeHealth::HEALTHY, 5, {5, 6}, true}, Healthy(5, {5, 4}), Healthy(5, {3}), Outdated(4, {9, 9, 9}),
       Healthy(5), Healthy(5, {5, 4})});
  EXPECT_EQ(holder->GetObjectCommitId(0, 1), 6);
  EXPECT_EQ(holder->GetObjectCommitId(2, 1), 0) << "a row beyond the stripe's list";
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(1), (vl::vector<int64_t>{5, 4}));
  EXPECT_EQ(holder->GetNumObjectCommitIdsForStripe(3), 3);
  // The outdated stripe's 9 is not at the segment commit and does not count.
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRow(0), 5);
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRow(1), 6);
  // Only the outdated stripe 3 has an entry for row 2, so the row counts as having no version at
  // all and the answer is 0.
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRow(2), 0);
  // Each value is one above the larger of the segment commit id and the row's maximum: row 0 gives
  // 5 + 1, row 1 gives 6 + 1, and row 2, which has no counted version, gives 5 + 1 again.
  EXPECT_EQ(holder->GetCommitIdToWriteBack(0), 6);
  EXPECT_EQ(holder->GetCommitIdToWriteBack(1), 7);
  EXPECT_EQ(holder->GetCommitIdToWriteBack(2), 6);
  // Unlike the query per row, the overall maximum includes stripes that are not at the segment
  // commit, here the 9 of stripe 3.
  EXPECT_EQ(holder->GetMaxObjectCommitId(), 9);

  // Row 0's newest version is committed: in place.  Row 1's is not, and
  // row 2 has none: the row mark alone decides.
  EXPECT_TRUE(holder->NeedsInPlaceUpdates(0));
  EXPECT_FALSE(holder->NeedsInPlaceUpdates(1));
  EXPECT_FALSE(holder->NeedsInPlaceUpdates(2));
  // No object commit id changes here, so the turn from false to true for row 2 comes from the mark
  // alone.
  holder->MarkCodingRowWritten(2);
  EXPECT_TRUE(holder->NeedsInPlaceUpdates(2));
  EXPECT_TRUE(holder->CodingRowWasWrittenOnCurrentCommitId(2));
  // Row 1 holds a version written under 6 but was not marked through the holder, which shows that
  // the mark is kept separately and not worked out from the object commit ids.
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(1));

  // A stripe dirty at the segment commit: left uncommitted.
  EXPECT_TRUE(holder->NeedsRestore());
  EXPECT_TRUE(holder->HasDirtyStripe());
}

TEST(EcStateHolderTest, NeedsRestore) {
  struct Case {
    const char* name;
    std::vector<StripeSpec> stripes;
    bool needs_restore;
  };
  // A dirty flag calls for a restore only at the segment commit id; on a stripe that stands at 2
  // while the segment is at 3 it is ignored. The two unreadable cases both have three healthy
  // stripes and differ in the unknown ones: with one a restore is asked for, with two it is not.
  const std::vector<Case> cases = {
      {"clean", {Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3)}, false},
      {"one dirty at the segment commit",
       {Healthy(3), Healthy(3), {StripeHealth::HEALTHY, 3, {}, true}, Healthy(3), Healthy(3), Healthy(3)}, true},
      {"dirty but behind",
       {Healthy(3), Healthy(3), {StripeHealth::OUTDATED, 2, {}, true}, Healthy(3), Healthy(3), Healthy(3)}, false},
      {"unreadable with one unknown",
       {Outdated(2), Outdated(2), Unknown(), Healthy(3), Healthy(3), Healthy(3)}, true},
      {"unreadable with two unknown", {Outdated(2), Healthy(3), Unknown(), Unknown(), Healthy(3), Healthy(3)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeInitializedHolder(c.stripes)->NeedsRestore(), c.needs_restore);
  }
}

TEST(EcStateHolderTest, RegeneratesTruncateZeroUnlessTheStateSaysOtherwise) {
  // The flag is set on the raw states before Update hands them over. Stripe 0 keeps it unset,
  // stripe 1 says no and stripe 2 says yes, which covers all three possibilities.
  auto states = testing_support::MakeStripeStates({Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1)});
  (*states)[1].ec_state.set_regenerate_truncate_zero(false);
  (*states)[2].ec_state.set_regenerate_truncate_zero(true);
  auto holder = MakeHolder();
  holder->Update(&states);
  EXPECT_TRUE(holder->RegeneratesTruncateZero(0));
  EXPECT_FALSE(holder->RegeneratesTruncateZero(1));
  EXPECT_TRUE(holder->RegeneratesTruncateZero(2));
  // Only the explicit false of stripe 1 is left out, 6 - 1 = 5; the four stripes without a stored
  // flag after stripe 2 and before stripe 1 count as regenerating.
  EXPECT_EQ(holder->CountStripesRegeneratingTruncateZero(), 5);
}

TEST(EcStateHolderTest, UngracefullyClosedStripeIsConsistent) {
  struct Case {
    const char* name;
    StripeSpec stripe0;
    // Takes all of it together: closed ungracefully, not dirty, at the segment commit id and with
    // no object beyond it. Each false case misses at least one of these.
    bool consistent;
    bool illegal;  // counted and reset to OUTDATED at commit id 0
  };
  const std::vector<Case> cases = {
      {"closed cleanly", Healthy(5, {5}), false, false},
      {"ungracefully, nothing beyond the commit", {StripeHealth::OUTDATED, 5, {4, 5}, false, true}, true, false},
      {"ungracefully and dirty", {StripeHealth::OUTDATED, 5, {5}, true, true}, false, false},
      {"ungracefully at another commit", {StripeHealth::OUTDATED, 4, {4}, false, true}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeInitializedHolder({c.stripe0, Healthy(5), Healthy(5), Healthy(5), Healthy(5), Healthy(5)});
    // The counter outlives the single holder, so only its difference across the call says
    // something about this case.
    const int64_t illegal_before = ec_definitions::illegal_stripe_commit_id.Value();
    EXPECT_EQ(holder->UngracefullyClosedStripeIsConsistent(0), c.consistent);
    EXPECT_EQ(ec_definitions::illegal_stripe_commit_id.Value() - illegal_before, 0);
  }

  // A stripe closed ungracefully that stands at the segment commit but claims
  // a newer object (its write of row 0 under 6 was never committed): it is
  // counted as illegal and left OUTDATED at commit id 0 for catch-up,
  // without a publication.
  auto record = std::make_shared<RecordingOpenFileInfo>();
  auto holder = MakeInitializedHolder({{StripeHealth::OUTDATED, 5, {5}, false, true}, Healthy(5, {5}), Healthy(5, {5}),
                                       Healthy(5, {5}), Healthy(5, {5}), Healthy(5, {5})},
                                      {}, record);
  // Object commit id 6 lies above the segment commit 5, which is the contradiction the check has
  // to find.
  holder->UpdateObjectCommitIds(0, 0, 6);
  // Committing 5 again for stripe 0 alone makes it HEALTHY and leaves no dirty flag, yet the 6 and
  // the mark of the ungraceful closing remain.
  holder->ReflectCommit(5, {0}, false);
  // A fatal assertion, because the checks below mean nothing unless the stripe is clean, at commit
  // id 5 and still marked u.
  ASSERT_EQ(holder->ShortStateString(), "[5] 5Hu 5H 5H 5H || 5H 5H");
  const int64_t illegal_before = ec_definitions::illegal_stripe_commit_id.Value();
  const int published = record->publications();
  // The query is not free of side effects: besides answering false, it resets the stripe, as the
  // next two checks show.
  EXPECT_FALSE(holder->UngracefullyClosedStripeIsConsistent(0));
  EXPECT_EQ(ec_definitions::illegal_stripe_commit_id.Value() - illegal_before, 1);
  EXPECT_EQ(holder->ShortStateString(), "[5] 0Ou 5H 5H 5H || 5H 5H");
  EXPECT_EQ(record->publications(), published);
}

// Only a stripe that an ended lease left dirty at the segment commit takes
// part in a restore again: not a clean one (the recommit's case), not one at
// another commit id, not a LOST one.
TEST(EcStateHolderTest, TheRestoreAdmitsOnlyStripesLeftDirtyAtTheCommit) {
  auto record = std::make_shared<RecordingOpenFileInfo>();
  auto holder = MakeInitializedHolder({{StripeHealth::OUTDATED, 5, {6}, true, true},
                                       {StripeHealth::OUTDATED, 5, {5}, false, true},
                                       {StripeHealth::OUTDATED, 4, {4}, true, true},
                                       {StripeHealth::OUTDATED, 5, {6}, true, true}, Healthy(5, {5}), Healthy(5, {5})},
                                      {}, record);
  // The mark keeps commit id and flags, so stripe 3 differs from stripe 0 only in being LOST. It
  // comes before the count is taken, since a mark publishes too.
  holder->MarkLost(3);
  ASSERT_EQ(holder->ShortStateString(), "[5] 5Odu 5Ou 4Odu 5Ldu || 5H 5H");
  const int published = record->publications();
  holder->AdmitUngracefullyClosedStripesForRestore();
  // Only the health letter of stripe 0 changes. Its d and u remain, so being admitted does not
  // make it look committed.
  EXPECT_EQ(holder->ShortStateString(), "[5] 5Hdu 5Ou 4Odu 5Ldu || 5H 5H");
  EXPECT_EQ(record->publications(), published + 1);
  holder->AdmitUngracefullyClosedStripesForRestore();
  EXPECT_EQ(record->publications(), published + 1) << "nothing changed, nothing published";
}

TEST(EcStateHolderTest, GeometryHelpers) {
  struct Case {
    // Block-level striping moves to the next stripe after each block, object-level only after a
    // full object. So 3 blocks and 1 byte touch four stripes in the first layout, while a single
    // stripe takes up to 1 MiB in the second.
    bool block_level;
    int64_t size;
    // Rounded up: 4 MiB fill one row exactly, and one byte more opens the second.
    int64_t rows;
    // Never above k = 4; once a first row is full, further rows reuse the same stripes.
    int32_t stripes_for_size;
    // Counts only what is left after the full rows: 9 MiB are two rows of 4 MiB plus 1 MiB, so one
    // stripe. An exactly full row gives 4, and so does size 0, although it has no row.
    int32_t stripes_in_last_row;
  };
  // k = 4, 1 MiB objects, 4 KiB blocks: a row holds 4 MiB.
  const int64_t mib = 1 << 20;
  const std::vector<Case> cases = {
      {false, 0, 0, 0, 4},
      {false, 1, 1, 1, 1},
      {false, mib, 1, 1, 1},
      {false, mib + 1, 1, 2, 2},
      {false, 4 * mib, 1, 4, 4},
      {false, 4 * mib + 1, 2, 4, 1},
      {false, 9 * mib, 3, 4, 1},
      {true, 4096, 1, 1, 1},
      {true, 4096 * 3 + 1, 1, 4, 4},
      {true, 4 * mib + 4096 * 2, 2, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.block_level ? " block-level" : " object-level"));
    HolderGeometry g;
    g.block_level_striping = c.block_level;
    auto holder = MakeHolder(g);
    EXPECT_EQ(holder->GetNumCodingRowsForSize(c.size), c.rows);
    EXPECT_EQ(holder->GetNumDataStripesForSize(c.size), c.stripes_for_size);
    EXPECT_EQ(holder->GetNumDataStripesInLastRow(c.size), c.stripes_in_last_row);
    // Four data stripes plus the one required code stripe write, whatever the size or layout.
    EXPECT_EQ(holder->GetMinStripesForWrite(), 5);
  }
}

TEST(EcStateHolderTest, ARowNearTheEndOfAnUnboundedSegmentCostsNothing) {
  // An unbounded segment's length is about 2^63, which gives 2^41 coding
  // rows with 1 MiB objects on 4 data stripes: none of them may cost memory
  // until it is written.  (Smaller objects keep the test's segment length
  // within 64 bits.)
  HolderGeometry g;
  // A row then holds 4 * 4096 = 2^14 bytes, so 2^41 rows come to 2^55 bytes. With 1 MiB objects
  // the product would be 2^63, one more than int64_t can hold.
  g.object_size = 4096;
  g.num_coding_rows = int64_t{1} << 41;
  auto holder = MakeInitializedHolder({Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1)}, g);
  const int64_t last_row = g.num_coding_rows - 1;
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(last_row));
  holder->MarkCodingRowWritten(last_row);
  EXPECT_TRUE(holder->CodingRowWasWrittenOnCurrentCommitId(last_row));
  // No stripe here has object commit ids, so the answer rests on the mark.
  EXPECT_TRUE(holder->NeedsInPlaceUpdates(last_row));
  // Marks belong to one commit id, and going from 1 to 2 drops them. A mark that survived would
  // make the next write to the row look like a repeated one.
  holder->ReflectCommit(2, {0, 1, 2, 3, 4, 5}, false);
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(last_row));
  EXPECT_FALSE(holder->NeedsInPlaceUpdates(last_row));
}

TEST(EcStateHolderTest, BeforeTheFirstUpdate) {
  auto holder = MakeHolder();
  EXPECT_FALSE(holder->IsInitialized());
  EXPECT_FALSE(holder->HasDirtyStripe());
  EXPECT_EQ(holder->CountHealthyOrUninitializedStripes(), 0);
  // With no states read there is no valid stripe number, not even 0. This query throws, whereas
  // CanRead on the same holder ends the process.
  EXPECT_THROW(holder->IsStripeAvailable(0), std::out_of_range);
  try {
    holder->GetMaxObjectCommitIdForRow(0);
    ADD_FAILURE() << "no exception";
  } catch (const VelmoraException& e) {
    EXPECT_EQ(std::string(e.what()), "initialized_ has failed: State holder for vol/ec-file not initialized.");
  }
  // Emergency reading may be chosen before any state was read; the states
  // it takes then make the holder readable.
  holder->ResetForEmergencyReading();
  auto states = testing_support::MakeStripeStates({Healthy(4), Unknown(), Healthy(4), Healthy(4), Lost(), Healthy(4)});
  // Update takes the states over and leaves the caller's pointer null, so they cannot be used
  // again afterwards.
  holder->Update(&states);
  EXPECT_TRUE(states == nullptr);
  EXPECT_TRUE(holder->IsInitialized());
  EXPECT_TRUE(holder->CanRead());
  EXPECT_FALSE(holder->CanWrite());
  // Emergency mode chosen beforehand keeps the unknown and lost stripes as they are, unlike a
  // reset after the states were read. The healthy ones are shown at 1 instead of their 4 and the
  // segment at 0; four of them are enough to read.
  EXPECT_EQ(holder->ShortStateString(), "[0] 1H 0U 1H 1H || 0L 1H");
}

TEST(EcStateHolderDeathTest, OwnContractsAreFatal) {
  HolderGeometry too_many_writes;
  // One more than the two code stripes there are, which the holder refuses while it is being
  // built.
  too_many_writes.required_code_stripe_writes = 3;
  EXPECT_DEATH(MakeHolder(too_many_writes), "Assertion has failed required_code_stripe_writes_ <= num_code_stripes_");
  EXPECT_DEATH(MakeHolder()->CanRead(), "Assertion has failed initialized_");
  EXPECT_DEATH(MakeHolder()->ShortStateString(), "State holder uninitialized");
  // Five states for a 4+2 segment. The expected text is a regular expression, so its parentheses
  // and plus sign have to be escaped.
  EXPECT_DEATH(
      {
        auto five = testing_support::MakeStripeStates({Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1)});
        MakeHolder()->Update(&five);
      },
      "new_states->size\\(\\) == \\(num_data_stripes_ \\+ num_code_stripes_\\)");
  EXPECT_DEATH(MakeHolder()->MarkLost(0), "Assertion has failed initialized_");
}

}  // namespace
}  // namespace velmora
