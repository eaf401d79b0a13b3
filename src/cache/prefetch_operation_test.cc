/*
 * Checks the state changes, splitting, alignment, latency and printed text of prefetch operations
 * through the handles that carry their pieces. Time comes from a fake clock that the fixture
 * starts at 1000 ms, so expected times are exact. The tests use the fixture's 8 MiB operation, or
 * make their own where the range or the lifetime matters. Pieces are looked up by order of
 * creation: an operation's first handle has index 0 and later splits take the next indexes.
 */
#include "cache/prefetch_operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "time/clock.h"

namespace velmora {
namespace {

constexpr int64_t kMiB = 1 << 20;

class PrefetchOperationTest : public ::testing::Test {
 protected:
  // The member operation_ is constructed before SetUp runs, which is harmless because times are
  // taken when a piece is made, and pieces are made in the test bodies. 1000 ms here is the
  // started=1000000000 ns that PrintedForms expects.
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  std::shared_ptr<PrefetchOperation> operation_ = std::make_shared<PrefetchOperation>(0, 8 * kMiB);
};

template <typename T>
std::string Printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// What happens to one piece, in order; kDrop destroys its handle.
enum class Step { kQueue, kSend, kDone, kFail, kDrop };

// Each case runs its steps on a fresh operation with a single piece, so the operation-wide answers
// are those of that piece.
TEST_F(PrefetchOperationTest, PiecesFollowTheStateTable) {
  const struct {
    const char* name;
    // Empty steps leave the handle alive during the checks, which is the only way to see the piece
    // still "created".
    std::vector<Step> steps;
    int32_t state;
    bool finished;
    bool succeeded;
  } kCases[] = {
      {"a live handle", {}, PrefetchOperation::kCreated, false, false},
      {"dropped before it was queued", {Step::kDrop}, PrefetchOperation::kNoop, true, true},
      {"queued", {Step::kQueue}, PrefetchOperation::kQueued, false, false},
      {"dropped while queued",
       {Step::kQueue, Step::kDrop},
       PrefetchOperation::kEvicted,
       true,
       true},
      {"read in flight", {Step::kQueue, Step::kSend}, PrefetchOperation::kSent, false, false},
      {"read", {Step::kQueue, Step::kSend, Step::kDone}, PrefetchOperation::kDone, true, true},
      {"read, then evicted with its object",
       {Step::kQueue, Step::kSend, Step::kDone, Step::kDrop},
       PrefetchOperation::kEvicted,
       true,
       true},
      {"the read failed",
       {Step::kQueue, Step::kSend, Step::kFail},
       PrefetchOperation::kFailed,
       true,
       false},
      {"failed on the way down", {Step::kFail}, PrefetchOperation::kFailed, true, false},
      {"a failure stays when dropped",
       {Step::kFail, Step::kDrop},
       PrefetchOperation::kFailed,
       true,
       false},
  };
  for (const auto& c : kCases) {
    auto kept = std::make_shared<PrefetchOperation>(0, kMiB);
    // Held by pointer so that kDrop can run the destructor in mid-case while `kept` keeps the
    // operation alive for the checks. The temporary from CreateRange is moved from, so its
    // destruction leaves the piece alone.
    auto handle = std::make_unique<PrefetchOperation::Range>(kept->CreateRange());
    ASSERT_TRUE(handle->IsValid());
    for (const Step step : c.steps) {
      switch (step) {
        case Step::kQueue:
          handle->SetQueued();
          break;
        case Step::kSend:
          handle->SetSent();
          break;
        case Step::kDone:
          handle->SetDone();
          break;
        case Step::kFail:
          handle->Fail("read failed");
          break;
        case Step::kDrop:
          // The pointer is null from here on, so kDrop has to be the last step of a case.
          handle.reset();
          break;
      }
    }
    const PrefetchOperation::SubOperation sub = kept->GetSubOperation(0);
    EXPECT_EQ(sub.state(), c.state) << c.name;
    // A piece that failed without ever being queued counts as issued too: only "created" holds
    // this back.
    EXPECT_EQ(kept->AllIssued(), c.state != PrefetchOperation::kCreated) << c.name;
    EXPECT_EQ(kept->AllFinished(), c.finished) << c.name;
    EXPECT_EQ(kept->AllSucceeded(), c.succeeded) << c.name;
    if (c.state == PrefetchOperation::kFailed) {
      EXPECT_EQ(sub.error(), "read failed") << c.name;
    }
  }
}

TEST_F(PrefetchOperationTest, HandlesOfAGoneOperationChangeNothing) {
  auto handle = operation_->CreateRange();
  auto piece = handle.ForSubRange(Range(0, kMiB));
  ASSERT_TRUE(piece.has_value());
  // The fixture held the only shared_ptr, so this destroys the operation while both handles still
  // refer to it weakly.
  operation_.reset();
  EXPECT_TRUE(handle.IsExpired());
  handle.SetQueued();
  handle.Fail(std::string("late"));
  // The result depends on the handle's own ranges: [0, 1 MiB) widens to [0, 4 MiB) with equal
  // lengths and no move below 0, so it succeeds even without an operation to widen.
  EXPECT_TRUE(piece->AlignTo(4 * kMiB));
  // Made after the operation is gone: no piece, never valid.
  auto late = handle.ForSubRange(Range(0, kMiB));
  // The split itself is valid, so there is a value and not an error text; only the handle inside
  // it is invalid.
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->IsValid());
}

TEST_F(PrefetchOperationTest, MovedFromHandlesLetGoOfTheirPiece) {
  auto root = operation_->CreateRange();
  PrefetchOperation::Range moved = std::move(root);
  // The source keeps its id, but its destruction must not abandon the piece.
  EXPECT_EQ(root.id(), 0);  // NOLINT(bugprone-use-after-move)
  // Assignment abandons what the target carried. The moved-from root carries nothing any more, so
  // piece 0 must still be "created" afterwards.
  root = PrefetchOperation::Range();
  EXPECT_EQ(operation_->GetSubOperation(0).state(), PrefetchOperation::kCreated);
  moved.SetQueued();
  // Assigning over a live handle abandons its piece first.
  moved = operation_->CreateRange();
  // Piece 0 was queued through `moved`, so being replaced makes it "evicted" and not "noop". The
  // new piece got index 1.
  EXPECT_EQ(operation_->GetSubOperation(0).state(), PrefetchOperation::kEvicted);
  EXPECT_EQ(operation_->GetSubOperation(1).state(), PrefetchOperation::kCreated);
  // A default handle changes nothing.
  PrefetchOperation::Range none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_TRUE(none.IsExpired());
  none.Fail("ignored");
}

TEST_F(PrefetchOperationTest, LatencyCountsPiecesWhoseReadEnded) {
  auto root = operation_->CreateRange();
  root.SetQueued();
  std::vector<PrefetchOperation::Range> pieces;
  for (int i = 0; i < 4; ++i) {
    // When the vector grows it moves its handles, because their move constructor is noexcept.
    // Copying them and destroying the originals would abandon pieces that are still in use.
    pieces.push_back(*root.ForSubRange(Range(i * kMiB, kMiB)));
    pieces.back().SetQueued();
  }
  // Piece 0: 3 ms; piece 1: 5 ms, then evicted; piece 2 evicted while its
  // read was in flight; piece 3 evicted while queued.
  SetFakeTimeMs(2000);
  pieces[0].SetSent();
  pieces[1].SetSent();
  pieces[2].SetSent();
  SetFakeTimeMs(2003);
  pieces[0].SetDone();
  SetFakeTimeMs(2005);
  pieces[1].SetDone();
  pieces[1] = PrefetchOperation::Range();
  pieces[2] = PrefetchOperation::Range();
  pieces[3] = PrefetchOperation::Range();
  // The root is sub-operation 0, so pieces[i] has index i + 1 and index 2 is pieces[1], the one
  // evicted after its read ended.
  EXPECT_EQ(operation_->GetSubOperation(2).state(), PrefetchOperation::kEvicted);
  // Only pieces[0] and pieces[1] count: (3 ms + 5 ms) / 2 = 4 ms. The two evicted before their
  // reads ended add neither time nor to the divisor.
  EXPECT_EQ(operation_->AverageLatencyNs(), 4'000'000);
  EXPECT_FALSE(operation_->AllFinished());  // the root is still queued
  EXPECT_EQ(std::make_shared<PrefetchOperation>(0, 1)->AverageLatencyNs(), 0);
}

TEST_F(PrefetchOperationTest, SplittingIntoSubRanges) {
  const struct {
    const char* name;
    // The absolute and relative ranges of the parent handle. Equal lengths mean a linear mapping,
    // where an offset in one can be carried over to the other.
    Range absolute;
    Range relative;
    Range sub_range;
    Range sub_range_in_this_range;
    // For a linear mapping this is absolute begin + (begin in parent - relative begin). In the
    // second case that is 8 + (2 - 1) = 9 MiB, and the length is the 2 MiB of the parent's view,
    // not the child's 1 MiB. The error cases do not look at it.
    Range expected_absolute;
    const char* error;
  } kCases[] = {
      {"a linear mapping places the piece", Range(8 * kMiB, 4 * kMiB), Range(0, 4 * kMiB),
       Range(0, kMiB), Range(kMiB, kMiB), Range(9 * kMiB, kMiB), nullptr},
      {"the piece's length is the parent's view of it", Range(8 * kMiB, 4 * kMiB),
       Range(kMiB, 4 * kMiB), Range(100, kMiB), Range(2 * kMiB, 2 * kMiB),
       Range(9 * kMiB, 2 * kMiB), nullptr},
      {"a striped mapping keeps the whole file range", Range(0, 8 * kMiB), Range(0, 2 * kMiB),
       Range(0, kMiB), Range(kMiB, kMiB), Range(0, 8 * kMiB), nullptr},
      {"a piece longer than the parent's view of it", Range(0, 8 * kMiB), Range(0, 8 * kMiB),
       Range(0, 4 * kMiB), Range(0, kMiB), Range(0, 0),
       "sub_range is bigger than sub_range_in_this_range"},
      {"a piece longer than the file range", Range(0, kMiB), Range(0, kMiB), Range(0, 4 * kMiB),
       Range(0, 4 * kMiB), Range(0, 0), "sub_range is bigger than the absolute range"},
  };
  for (const auto& c : kCases) {
    // Every parent and piece adds a sub-operation to the same fixture operation, so indexes grow
    // from case to case and the piece's record is found by its id.
    PrefetchOperation::Range parent(c.absolute.Begin(), c.absolute.size(), c.relative.Begin(),
                                    c.relative.size(), operation_);
    const auto piece = parent.ForSubRange(c.sub_range, c.sub_range_in_this_range);
    if (c.error != nullptr) {
      ASSERT_FALSE(piece.has_value()) << c.name;
      EXPECT_EQ(piece.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(piece.has_value()) << c.name;
    EXPECT_TRUE(piece->IsValid()) << c.name;
    EXPECT_EQ(piece->GetAbsoluteRange(), c.expected_absolute) << c.name;
    EXPECT_EQ(piece->GetRelativeRange(), c.sub_range) << c.name;
    EXPECT_EQ(operation_->GetSubOperation(piece->id()).range(), c.expected_absolute) << c.name;
  }
  // The one-range form skips only the first check.
  PrefetchOperation::Range small(0, kMiB, 0, kMiB, operation_);
  // 2 MiB is compared with the 1 MiB absolute range and refused.
  const auto too_big = small.ForSubRange(Range(0, 2 * kMiB));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "sub_range is bigger than the absolute range");
}

TEST_F(PrefetchOperationTest, AligningWidensBothRangesAndTheOperation) {
  const struct {
    const char* name;
    Range absolute;
    Range relative;
    bool aligned;
    // Both ranges move by the same amounts. In "across a boundary" the relative [3, 5) MiB becomes
    // [0, 8) MiB, so the absolute begin goes back 3 MiB from 20 to 17 and the length grows to 8
    // MiB.
    Range expected_absolute;
    Range expected_relative;
  } kCases[] = {
      {"already aligned", Range(0, 8 * kMiB), Range(0, 8 * kMiB), true, Range(0, 8 * kMiB),
       Range(0, 8 * kMiB)},
      {"widened both ways", Range(9 * kMiB, kMiB), Range(kMiB, kMiB), true,
       Range(8 * kMiB, 4 * kMiB), Range(0, 4 * kMiB)},
      {"across a boundary", Range(20 * kMiB, 2 * kMiB), Range(3 * kMiB, 2 * kMiB), true,
       Range(17 * kMiB, 8 * kMiB), Range(0, 8 * kMiB)},
      {"not a linear mapping", Range(0, 8 * kMiB), Range(kMiB, kMiB), false, Range(0, 8 * kMiB),
       Range(kMiB, kMiB)},
      // Moving back by the relative offset would pass the file's start.
      {"not before the file's start", Range(0, kMiB), Range(kMiB, kMiB), false, Range(0, kMiB),
       Range(kMiB, kMiB)},
  };
  for (const auto& c : kCases) {
    // The operation's range only ever widens, so each case needs its own operation; a shared one
    // would still contain the ranges of earlier cases.
    auto operation = std::make_shared<PrefetchOperation>(c.absolute.Begin(), c.absolute.size());
    PrefetchOperation::Range handle(c.absolute.Begin(), c.absolute.size(), c.relative.Begin(),
                                    c.relative.size(), operation);
    EXPECT_EQ(handle.AlignTo(4 * kMiB), c.aligned) << c.name;
    EXPECT_EQ(handle.GetAbsoluteRange(), c.expected_absolute) << c.name;
    EXPECT_EQ(handle.GetRelativeRange(), c.expected_relative) << c.name;
    // When the alignment is refused the expected range is the original one, which shows that the
    // operation was not widened either.
    EXPECT_EQ(operation->GetAbsoluteRange(), c.expected_absolute) << c.name;
    // The piece's own record keeps the range it was made with.
    EXPECT_EQ(operation->GetSubOperation(handle.id()).range(), c.absolute) << c.name;
  }
}

TEST_F(PrefetchOperationTest, PrintedForms) {
  auto root = operation_->CreateRange();
  // The root was made at 1000 ms; moving the clock makes the piece's times differ from the root's
  // in the printed text.
  SetFakeTimeMs(1002);
  auto piece = *root.ForSubRange(Range(0, kMiB));
  piece.SetQueued();
  piece.SetSent();
  piece.Fail(std::string("no space"));
  EXPECT_EQ(Printed(piece),
            "PrefetchRange{id=1, absolute=Range{0,1048576}, relative=Range{0,1048576}}");
  // Two operations are printed as issued although the root is still "created", so this number is
  // not the count of pieces that left that state.
  EXPECT_EQ(Printed(*operation_),
            "PrefetchOperation{absolute_range=Range{0,8388608}, issued_operations=2, "
            "operations=[\n"
            "\tPrefetchOperation::SubOperation{state=created, error=, started=1000000000, "
            "sent=0, ended=0},\n"
            "\tPrefetchOperation::SubOperation{state=failed, error=no space, "
            "started=1002000000, sent=1002000000, ended=1002000000}]}");
  EXPECT_STREQ(PrefetchOperation::StateName(7), "unknown");
  EXPECT_STREQ(PrefetchOperation::StateName(PrefetchOperation::kNoop), "noop");
}

TEST_F(PrefetchOperationTest, AnOperationWithoutSharedOwnerHasNoRootHandle) {
  PrefetchOperation unowned(0, kMiB);
  EXPECT_THROW(unowned.CreateRange(), std::bad_weak_ptr);
  // These also show that the failed CreateRange left no piece behind: one in state "created" would
  // make all three false.
  EXPECT_TRUE(unowned.AllIssued());
  EXPECT_TRUE(unowned.AllFinished());
  EXPECT_TRUE(unowned.AllSucceeded());
}

TEST(PrefetchOperationDeathTest, ANegativeAbsoluteRangeEndsTheProcess) {
  PrefetchOperation operation(0, kMiB);
  // The statement runs in a child process, so the operation here is untouched. The expected text
  // is a regular expression, hence the escaped parentheses and braces.
  EXPECT_DEATH(operation.MaybeUpdateAbsoluteRange(-1, 10),
               "range.Begin\\(\\) >= 0: Range\\{-1,10\\}");
}

}  // namespace
}  // namespace velmora
