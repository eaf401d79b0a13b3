#include "parco/temp_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "parco/parco_test_support.h"

namespace velmora {
namespace {

// Every name is new, lies beside its destination, ends in the suffix and
// fits a directory entry, however long the destination's own name is.
TEST(TempNameTest, NamesAreFreshBesideTheDestinationAndFitADirectoryEntry) {
  parco_test::ScratchDirectory scratch;
  const std::string pid = "." + std::to_string(getpid()) + "-";
  for (const size_t length : {size_t{1}, size_t{200}, size_t{NAME_MAX}}) {
    SCOPED_TRACE(length);
    const std::string destination = scratch / std::string(length, 'n');
    const std::string first = UniqueTempPath(destination, ".part");
    const std::string second = UniqueTempPath(destination, ".part");
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
      const std::filesystem::path path(name);
      EXPECT_EQ(path.parent_path(), scratch.path());
      EXPECT_TRUE(name.ends_with(".part")) << name;
      EXPECT_NE(name.find(pid), std::string::npos) << name;
      EXPECT_LE(path.filename().string().size(), size_t{NAME_MAX});
      EXPECT_TRUE(path.filename().string().starts_with(
          std::string(std::min<size_t>(length, 100), 'n')));
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      EXPECT_GE(fd, 0) << name;
      if (fd >= 0) close(fd);
    }
  }
  // A long name of two-byte characters is cut between two of them.
  std::string umlauts;
  for (int i = 0; i < 127; ++i) umlauts += "\xc3\xa4";
  const std::string cut = std::filesystem::path(UniqueTempPath("/d/" + umlauts, ".part"))
                              .filename()
                              .string();
  EXPECT_LE(cut.size(), size_t{NAME_MAX});
  EXPECT_EQ(cut.find('.') % 2, 0u) << cut;
  // A destination that is a bare name stays in the working directory.
  EXPECT_EQ(UniqueTempPath("f", ".parco_tmp").find('/'), std::string::npos);
}

}  // namespace
}  // namespace velmora
