#include "volume/prefetch_ignore_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/sleeping_child.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testing_support::SleepingChild;

TEST(PrefetchIgnoreListTest, AProcessIsKnownByTheLowerCasedFirstWordOfItsCommandLine) {
  EXPECT_EQ(PrefetchIgnoreList::FromText(""), nullptr);
  EXPECT_EQ(PrefetchIgnoreList::FromText(",,"), nullptr);
  EXPECT_EQ(PrefetchIgnoreList::FromText("RSync,,/usr/bin/Tar")->names(),
            (std::vector<std::string>{"rsync", "/usr/bin/tar"}));

  struct Case {
    const char* list;
    std::vector<std::string> argv;
    bool triggers;
  };
  const Case cases[] = {
      {"rsync", {"RSYNC", "1000"}, false},
      {"rsync", {"/usr/bin/rsync", "1000"}, true},
      {"/usr/bin/rsync", {"/usr/bin/rsync", "1000"}, false},
      {"tar,rsync", {"find", "1000"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.argv[0]);
    std::unique_ptr<PrefetchIgnoreList> list = PrefetchIgnoreList::FromText(c.list);
    SleepingChild child(c.argv);
    EXPECT_EQ(list->TriggersPrefetch(child.pid()), c.triggers);
  }
  // A process whose command line cannot be read may prefetch.
  EXPECT_TRUE(PrefetchIgnoreList::FromText("rsync")->TriggersPrefetch(INT_MAX));
}

TEST(PrefetchIgnoreListTest, AnswersLiveAMinuteAndExpiredOnesAreDropped) {
  InstallFakeClock();
  SetFakeTimeMs(1'000'000);
  std::unique_ptr<PrefetchIgnoreList> list = PrefetchIgnoreList::FromText("rsync");
  {
    SleepingChild child({"rsync", "1000"});
    EXPECT_FALSE(list->TriggersPrefetch(child.pid()));
    child.Kill();
    // Kept: the program is not read again within the minute.
    SetFakeTimeMs(1'059'000);
    EXPECT_FALSE(list->TriggersPrefetch(child.pid()));
    // Read again after it; the process is gone.
    SetFakeTimeMs(1'060'000);
    EXPECT_TRUE(list->TriggersPrefetch(child.pid()));
  }
  // Answers of processes no one asks about again do not stay.
  for (int32_t pid = 1'000'000; pid < 1'000'100; ++pid) list->TriggersPrefetch(pid);
  EXPECT_EQ(list->answer_count(), 101u);
  SetFakeTimeMs(1'200'000);
  list->TriggersPrefetch(INT_MAX);
  EXPECT_EQ(list->answer_count(), 1u);
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace velmora
