// The bound on the program's end after main: an exit handler that never
// returns is cut short with the status main returned and one line that
// names how far the end had come; an end that finishes in time is left
// alone.  (The libraries' step, after the program's static objects, is what
// the mount program's own test hangs in.)

#include "fuse_driver/exit_deadline.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::HasSubstr;

// An exit handler that waits for something that never comes.
void WaitForeverAtExit() {
  for (;;) pause();
}

TEST(ExitDeadlineDeathTest, AnExitHandlerThatHangsIsCutShortWithMainsStatus) {
  for (const int status : {0, 7}) {
    SCOPED_TRACE(status);
    EXPECT_EXIT(
        {
          ArmExitDeadline(status, 200);
          std::atexit(&WaitForeverAtExit);
          std::exit(status == 0 ? 3 : 0);  // main's status, not exit's, ends it
        },
        testing::ExitedWithCode(status),
        HasSubstr("mount.velmora: still ending 200 ms after main returned, in the exit handlers "
                  "and static destructors; exiting with status " +
                  std::to_string(status) + "\n"));
  }
}

TEST(ExitDeadlineDeathTest, AnEndInTimeKeepsItsOwnStatusAndSaysNothing) {
  EXPECT_EXIT(
      {
        ArmExitDeadline(5, 60'000);
        std::exit(5);
      },
      testing::ExitedWithCode(5), testing::Not(HasSubstr("still ending")));
}

}  // namespace
}  // namespace velmora
