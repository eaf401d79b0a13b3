// The C interface beside the system's own calls.  The same calls on the
// same tree, once in a local directory through the kernel and once in the
// volume through the interface, answer alike: the kernel's answer is the
// reference, and each row also states it, so that the table reads as what
// the system does.  Then what a directory opened with velmora_open does,
// which the kernel allows and a FUSE mount never asks of a file system.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libvelmora/libvelmora.h"
#include "libvelmora/libvelmora_test_support.h"

namespace velmora {
namespace {

using libvelmora_testing::LibVelmoraTest;

enum class Op { kStat, kOpenDir, kOpen, kMkdir, kRmdir, kUnlink, kRename, kLink, kSymlink };

// One call on the tree below.  `other` is the second path of rename and
// link, symlink's target; `flags` are open's.  `error`: 0 or the errno.
struct Row {
  const char* what;
  Op op;
  const char* path;
  const char* other;
  int flags;
  int error;
};

// The tree every row runs on, and must leave as it was: the file "f" (10
// bytes), the directories "d" and "d/sub", the empty directory "e".
constexpr int kFileSize = 10;

// 0 or the errno of `row` through the kernel, below the local `base`.
int OnSystem(const std::string& base, const Row& row) {
  const std::string path = base + "/" + row.path;
  const std::string other = base + "/" + (row.other != nullptr ? row.other : "");
  int result = 0;
  switch (row.op) {
    case Op::kStat: {
      struct stat st;
      result = ::lstat(path.c_str(), &st);
      break;
    }
    case Op::kOpenDir: {
      DIR* const directory = ::opendir(path.c_str());
      if (directory == nullptr) return errno;
      ::closedir(directory);
      return 0;
    }
    case Op::kOpen: {
      const int fd = ::open(path.c_str(), row.flags, 0644);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    }
    case Op::kMkdir:
      result = ::mkdir(path.c_str(), 0755);
      break;
    case Op::kRmdir:
      result = ::rmdir(path.c_str());
      break;
    case Op::kUnlink:
      result = ::unlink(path.c_str());
      break;
    case Op::kRename:
      result = ::rename(path.c_str(), other.c_str());
      break;
    case Op::kLink:
      result = ::link(path.c_str(), other.c_str());
      break;
    case Op::kSymlink:
      result = ::symlink(row.other, path.c_str());
      break;
  }
  return result == 0 ? 0 : errno;
}

// The same through the interface, below `base` in the volume.
int OnVolume(const std::string& base, const Row& row) {
  const std::string path = base + "/" + row.path;
  const std::string other = base + "/" + (row.other != nullptr ? row.other : "");
  int result = 0;
  switch (row.op) {
    case Op::kStat: {
      struct stat st;
      result = velmora_getattr(path.c_str(), &st);
      break;
    }
    case Op::kOpenDir: {
      velmora_dh* const directory = velmora_opendir(path.c_str());
      if (directory == nullptr) return errno;
      EXPECT_EQ(velmora_closedir(directory), 0);
      return 0;
    }
    case Op::kOpen: {
      velmora_fh* const file = velmora_open(path.c_str(), row.flags, 0644);
      if (file == nullptr) return errno;
      EXPECT_EQ(velmora_close(file), 0) << std::strerror(errno);
      return 0;
    }
    case Op::kMkdir:
      result = velmora_mkdir(path.c_str(), 0755);
      break;
    case Op::kRmdir:
      result = velmora_rmdir(path.c_str());
      break;
    case Op::kUnlink:
      result = velmora_unlink(path.c_str());
      break;
    case Op::kRename:
      result = velmora_rename(path.c_str(), other.c_str());
      break;
    case Op::kLink:
      result = velmora_link(path.c_str(), other.c_str());
      break;
    case Op::kSymlink:
      result = velmora_symlink(row.other, path.c_str());
      break;
  }
  return result == 0 ? 0 : errno;
}

// Every row fails (or succeeds) without changing the tree.
constexpr Row kRows[] = {
    // A name that "." or ".." follows must be a directory that is there.
    {"stat of .. after a file", Op::kStat, "f/..", nullptr, 0, ENOTDIR},
    {"stat of . after a file", Op::kStat, "f/.", nullptr, 0, ENOTDIR},
    {"stat of a name after a file's ..", Op::kStat, "f/../f", nullptr, 0, ENOTDIR},
    {"stat of .. after a missing name", Op::kStat, "missing/../f", nullptr, 0, ENOENT},
    {"stat through directories' ..", Op::kStat, "d/sub/../../f", nullptr, 0, 0},
    {"stat of a directory's .", Op::kStat, "d/sub/./.", nullptr, 0, 0},
    {"opendir of .. after a file", Op::kOpenDir, "f/..", nullptr, 0, ENOTDIR},
    {"opendir of a directory's ..", Op::kOpenDir, "d/sub/..", nullptr, 0, 0},
    {"open of .. after a file", Op::kOpen, "f/..", nullptr, O_RDONLY, ENOTDIR},
    {"create below a file's ..", Op::kOpen, "f/../x", nullptr, O_WRONLY | O_CREAT, ENOTDIR},
    {"create below a missing name's .", Op::kOpen, "missing/./x", nullptr, O_WRONLY | O_CREAT,
     ENOENT},
    {"mkdir below a file's ..", Op::kMkdir, "f/../x", nullptr, 0, ENOTDIR},
    {"mkdir of a missing name's .", Op::kMkdir, "missing/.", nullptr, 0, ENOENT},
    {"rmdir of a file's ..", Op::kRmdir, "f/..", nullptr, 0, ENOTDIR},
    {"rmdir of a file's .", Op::kRmdir, "f/.", nullptr, 0, ENOTDIR},
    {"unlink of a file's ..", Op::kUnlink, "f/..", nullptr, 0, ENOTDIR},
    {"rename of a file's ..", Op::kRename, "f/..", "x", 0, ENOTDIR},
    {"rename below a file's ..", Op::kRename, "e", "f/../x", 0, ENOTDIR},
    {"link below a file's ..", Op::kLink, "f", "f/../x", 0, ENOTDIR},
    {"symlink below a file's .", Op::kSymlink, "f/./x", "t", 0, ENOTDIR},
    // "." and ".." as the last name: there, and never made, removed or moved.
    {"open of a directory's . to read", Op::kOpen, "e/.", nullptr, O_RDONLY, 0},
    {"open of a directory's . to write", Op::kOpen, "e/.", nullptr, O_WRONLY, EISDIR},
    {"create at a directory's .", Op::kOpen, "e/.", nullptr, O_WRONLY | O_CREAT | O_TRUNC, EISDIR},
    {"exclusive create at a directory's ..", Op::kOpen, "d/sub/..", nullptr,
     O_RDWR | O_CREAT | O_EXCL, EEXIST},
    {"mkdir of a directory's .", Op::kMkdir, "d/.", nullptr, 0, EEXIST},
    {"mkdir of a directory's ..", Op::kMkdir, "d/sub/..", nullptr, 0, EEXIST},
    {"rmdir of a directory's .", Op::kRmdir, "e/.", nullptr, 0, EINVAL},
    {"rmdir of a directory's ..", Op::kRmdir, "d/sub/..", nullptr, 0, ENOTEMPTY},
    {"unlink of a directory's .", Op::kUnlink, "e/.", nullptr, 0, EISDIR},
    {"rename of a directory's .", Op::kRename, "e/.", "x", 0, EBUSY},
    {"rename onto a directory's .", Op::kRename, "f", "e/.", 0, EBUSY},
    {"rename onto a directory's ..", Op::kRename, "f", "d/sub/..", 0, EBUSY},
    {"link at a directory's .", Op::kLink, "f", "e/.", 0, EEXIST},
    {"link of a directory's .", Op::kLink, "e/.", "x", 0, EPERM},
    {"symlink at a directory's ..", Op::kSymlink, "d/sub/..", "t", 0, EEXIST},
    // Directories and what a copy into a tree meets.
    {"open of a directory to read", Op::kOpen, "d", nullptr, O_RDONLY, 0},
    {"open of a directory with O_DIRECTORY", Op::kOpen, "d", nullptr, O_RDONLY | O_DIRECTORY, 0},
    {"open of a directory to write", Op::kOpen, "d", nullptr, O_RDWR, EISDIR},
    {"open of a directory to read and truncate", Op::kOpen, "d", nullptr, O_RDONLY | O_TRUNC,
     EISDIR},
    {"open of a directory to read and create", Op::kOpen, "d", nullptr, O_RDONLY | O_CREAT, EISDIR},
    {"exclusive create of a directory", Op::kOpen, "e", nullptr, O_RDWR | O_CREAT | O_EXCL, EEXIST},
    {"exclusive create of a file", Op::kOpen, "f", nullptr, O_WRONLY | O_CREAT | O_EXCL, EEXIST},
    {"O_DIRECTORY open of a file", Op::kOpen, "f", nullptr, O_RDONLY | O_DIRECTORY, ENOTDIR},
    {"mkdir over a file", Op::kMkdir, "f", nullptr, 0, EEXIST},
    {"rmdir of a file", Op::kRmdir, "f", nullptr, 0, ENOTDIR},
    {"rmdir of a directory that is not empty", Op::kRmdir, "d", nullptr, 0, ENOTEMPTY},
    {"unlink of a directory", Op::kUnlink, "d", nullptr, 0, EISDIR},
    {"rename of a directory into itself", Op::kRename, "d", "d/sub/in", 0, EINVAL},
    {"rename of a directory onto its parent", Op::kRename, "d/sub", "d", 0, ENOTEMPTY},
    {"rename of a directory over one not empty", Op::kRename, "e", "d", 0, ENOTEMPTY},
    {"rename of a directory over a file", Op::kRename, "e", "f", 0, ENOTDIR},
    {"rename of a file over a directory", Op::kRename, "f", "e", 0, EISDIR},
    {"link of a directory", Op::kLink, "d", "x", 0, EPERM},
    {"link over a name that is there", Op::kLink, "f", "e", 0, EEXIST},
    {"symlink over a name that is there", Op::kSymlink, "f", "t", 0, EEXIST},
    // The root is its own parent: ".." there stays at the root.  The tree
    // lies two names below it ("/capi/answers"), so three ".." reach it.
    {"stat of the root's ..", Op::kStat, "../../..", nullptr, 0, 0},
    {"stat of the root's .. twice", Op::kStat, "../../../../..", nullptr, 0, 0},
    {"stat back down from the root's ..", Op::kStat, "../../../../capi/answers/f", nullptr, 0, 0},
    {"stat of a name after the root's ..", Op::kStat, "../../../../missing", nullptr, 0, ENOENT},
    {"stat of .. after a file, past the root's ..", Op::kStat, "../../../capi/answers/f/..",
     nullptr, 0, ENOTDIR},
    {"stat of the root's .. after a directory's", Op::kStat,
     "d/sub/../../../../../../capi/answers/d/sub/../../f", nullptr, 0, 0},
    {"opendir of the root's ..", Op::kOpenDir, "../../../..", nullptr, 0, 0},
    {"open below the root's ..", Op::kOpen, "../../../../capi/answers/f", nullptr, O_RDONLY, 0},
    {"open of the root's .. to write", Op::kOpen, "../../../..", nullptr, O_WRONLY, EISDIR},
    {"create at the root's ..", Op::kOpen, "../../../..", nullptr, O_WRONLY | O_CREAT, EISDIR},
    {"create below a file past the root's ..", Op::kOpen, "../../../capi/answers/f/../x", nullptr,
     O_WRONLY | O_CREAT, ENOTDIR},
    {"exclusive create past the root's ..", Op::kOpen, "../../../capi/answers/e", nullptr,
     O_RDWR | O_CREAT | O_EXCL, EEXIST},
    {"mkdir of the root's ..", Op::kMkdir, "../../../..", nullptr, 0, EEXIST},
    {"mkdir past the root's ..", Op::kMkdir, "../../../capi/answers/d", nullptr, 0, EEXIST},
    {"rmdir of the root's ..", Op::kRmdir, "../../../..", nullptr, 0, ENOTEMPTY},
    {"rmdir of the root's .. and .", Op::kRmdir, "../../../../.", nullptr, 0, EINVAL},
    {"rmdir of the root's .. after a .", Op::kRmdir, "../.././..", nullptr, 0, ENOTEMPTY},
    {"rmdir of the root's .. with a slash", Op::kRmdir, "../../../../", nullptr, 0, ENOTEMPTY},
    {"rmdir past the root's ..", Op::kRmdir, "../../../capi/answers/d", nullptr, 0, ENOTEMPTY},
    {"unlink of the root's ..", Op::kUnlink, "../../../..", nullptr, 0, EISDIR},
    {"unlink past the root's ..", Op::kUnlink, "../../../capi/answers/e", nullptr, 0, EISDIR},
    {"rename of the root's ..", Op::kRename, "../../../..", "x", 0, EBUSY},
    {"rename onto a directory past the root's ..", Op::kRename, "f", "../../../capi/answers/e", 0,
     EISDIR},
    {"link past the root's ..", Op::kLink, "f", "../../../../capi/answers/e", 0, EEXIST},
    {"symlink at the root's ..", Op::kSymlink, "../../../..", "t", 0, EEXIST},
    {"symlink past the root's ..", Op::kSymlink, "../../../capi/answers/f", "t", 0, EEXIST},
};

// Whether `path` names a ".." above the root of the system's walk from
// "/capi/answers": the rows that need a root of their own on the system.
bool ClimbsAboveRoot(const char* path) {
  int depth = 2;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view name = rest.substr(0, slash);
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    if (name == "..") {
      if (depth == 0) return true;
      --depth;
    } else if (!name.empty() && name != ".") {
      ++depth;
    }
  }
  return false;
}

// The system's answers to `rows`, each on the tree at "/capi/answers"
// below `root`, which is the root of the walk (a chroot of one thread's
// own file-system view), so that a ".." above it stays there as it does at
// the system's root.  Without the right to chroot the rows run in place,
// and a row that climbs above the root has no answer of the system's (-1).
std::vector<int> OnSystemWithRoot(const std::string& root, std::span<const Row> rows) {
  std::vector<int> answers;
  std::thread walker([&] {
    const bool rooted = ::unshare(CLONE_FS) == 0 && ::chroot(root.c_str()) == 0 &&
                        ::chdir("/") == 0;
    const std::string base = rooted ? "/capi/answers" : root + "/capi/answers";
    for (const Row& row : rows) {
      answers.push_back(!rooted && (ClimbsAboveRoot(row.path) ||
                                    (row.other != nullptr && ClimbsAboveRoot(row.other)))
                            ? -1
                            : OnSystem(base, row));
    }
  });
  walker.join();
  return answers;
}

class LibVelmoraSystemAnswersTest : public LibVelmoraTest {
 protected:
  void SetUp() override {
    Create();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-answers-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    local_ = root_ + "/capi/answers";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The tree in both places, at "/capi/answers" below the local root.
  void MakeTrees() {
    ASSERT_EQ(::mkdir((root_ + "/capi").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(local_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((local_ + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((local_ + "/d/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((local_ + "/e").c_str(), 0755), 0);
    const int fd = ::open((local_ + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", kFileSize), kFileSize);
    ::close(fd);
    ASSERT_EQ(velmora_mkdir(volume_.c_str(), 0755), 0);
    ASSERT_EQ(velmora_mkdir((volume_ + "/d").c_str(), 0755), 0);
    ASSERT_EQ(velmora_mkdir((volume_ + "/d/sub").c_str(), 0755), 0);
    ASSERT_EQ(velmora_mkdir((volume_ + "/e").c_str(), 0755), 0);
    WriteFile(volume_ + "/f", kFileSize);
  }

  // The tree is as made: nothing moved, removed or added by a row.
  void ExpectTreesUnchanged() {
    for (const bool local : {true, false}) {
      SCOPED_TRACE(local ? "local" : "volume");
      const std::string& base = local ? local_ : volume_;
      auto stat_of = [&](const char* name, struct stat* st) {
        const std::string path = base + "/" + name;
        return local ? ::lstat(path.c_str(), st) : velmora_getattr(path.c_str(), st);
      };
      struct stat st;
      ASSERT_EQ(stat_of("f", &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, kFileSize);
      EXPECT_EQ(st.st_nlink, 1u);
      for (const char* directory : {"d", "d/sub", "e"}) {
        ASSERT_EQ(stat_of(directory, &st), 0) << directory;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << directory;
      }
      for (const char* made : {"x", "t", "d/sub/in", "missing"}) {
        EXPECT_EQ(stat_of(made, &st), -1) << made;
        EXPECT_EQ(errno, ENOENT) << made;
      }
    }
  }

  std::string root_;   // where the local walk has its root
  std::string local_;  // the local tree, "/capi/answers" below root_
  const std::string volume_ = InVolume("/answers");
};

TEST_F(LibVelmoraSystemAnswersTest, PathsAnswerAsTheSystemsCallsDo) {
  MakeTrees();
  const std::vector<int> on_system = OnSystemWithRoot(root_, kRows);
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    SCOPED_TRACE(row.what);
    if (on_system[i] != -1) {
      EXPECT_EQ(on_system[i], row.error) << "the system's own answer";
    }
    EXPECT_EQ(OnVolume(volume_, row), row.error) << "the interface's";
  }
  ExpectTreesUnchanged();
}

// The root and a volume's own entry, which no local directory has: the
// system's answers for "/".
TEST_F(LibVelmoraSystemAnswersTest, TheRootIsInUseAndNeverRemoved) {
  ASSERT_EQ(velmora_mkdir(volume_.c_str(), 0755), 0);
  const std::string file = volume_ + "/f";
  WriteFile(file, kFileSize);
  const std::string volume = InVolume("");
  const struct {
    const char* what;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"rmdir of the root", [] { return velmora_rmdir("/"); }, EBUSY},
      {"rmdir of the root's .", [] { return velmora_rmdir("/."); }, EINVAL},
      {"rmdir of a volume's .", [&] { return velmora_rmdir((volume + "/.").c_str()); }, EINVAL},
      {"rmdir of a volume's ..", [&] { return velmora_rmdir((volume + "/..").c_str()); },
       ENOTEMPTY},
      {"unlink of the root", [] { return velmora_unlink("/"); }, EISDIR},
      {"rename of the root", [&] { return velmora_rename("/", (volume_ + "/x").c_str()); }, EBUSY},
      {"rename onto the root", [&] { return velmora_rename(file.c_str(), "/"); }, EBUSY},
      {"mkdir of the root's ..", [] { return velmora_mkdir("/..", 0755); }, EEXIST},
      // The root's ".." is the root, but is still ".." as a name.
      {"rmdir of the root's ..", [] { return velmora_rmdir("/.."); }, ENOTEMPTY},
      {"rmdir of the root's .. and .", [] { return velmora_rmdir("/../."); }, EINVAL},
      {"rmdir of the root's .. with a slash", [] { return velmora_rmdir("//..//"); }, ENOTEMPTY},
      {"unlink of the root's ..", [] { return velmora_unlink("/.."); }, EISDIR},
      {"rename of the root's ..", [&] { return velmora_rename("/..", (volume_ + "/x").c_str()); },
       EBUSY},
      {"symlink at the root's ..", [] { return velmora_symlink("t", "/../.."); }, EEXIST},
      {"symlink at the root", [] { return velmora_symlink("t", "/"); }, EEXIST},
      {"link at the root", [&] { return velmora_link(file.c_str(), "//"); }, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  struct stat st;
  EXPECT_EQ(velmora_getattr(volume.c_str(), &st), 0);
  ASSERT_EQ(velmora_getattr(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kFileSize);
  // And as a directory it is the root.
  struct stat root;
  ASSERT_EQ(velmora_getattr("/", &root), 0);
  for (const char* path : {"/..", "../..", "/../.", "//../"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(velmora_getattr(path, &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_ino, root.st_ino);
  }
  ASSERT_EQ(velmora_getattr(("/.." + file).c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, kFileSize);
}

// A directory opened for reading, as open(2) opens one: its attributes,
// nothing to read (EISDIR), nothing to write back; a descriptor of one
// answers the same, where the system has the call.  Locks are kept with a
// file's data, which a directory lacks: ENOLCK, where the system would take
// the lock.
TEST_F(LibVelmoraSystemAnswersTest, ADirectoryOpenedForReadingActsAsADescriptorOfOne) {
  MakeTrees();
  const int local = ::open(local_.c_str(), O_RDONLY);
  ASSERT_GE(local, 0);
  char buffer[8];
  struct stat st;
  const struct {
    const char* what;
    std::function<int(int)> on_system;  // null: the system has no such call
    std::function<int(velmora_fh*)> on_volume;
    int error;
  } calls[] = {
      {"fstat", [&](int fd) { return ::fstat(fd, &st); },
       [&](velmora_fh* fh) { return velmora_fstat(fh, &st); }, 0},
      {"read", [&](int fd) { return static_cast<int>(::pread(fd, buffer, sizeof buffer, 0)); },
       [&](velmora_fh* fh) { return static_cast<int>(velmora_read(fh, buffer, 0, sizeof buffer)); },
       EISDIR},
      {"read of nothing", [&](int fd) { return static_cast<int>(::pread(fd, buffer, 0, 0)); },
       [&](velmora_fh* fh) { return static_cast<int>(velmora_read(fh, buffer, 0, 0)); }, EISDIR},
      {"write", [&](int fd) { return static_cast<int>(::pwrite(fd, "x", 1, 0)); },
       [&](velmora_fh* fh) { return static_cast<int>(velmora_write(fh, "x", 0, 1, false)); },
       EBADF},
      {"fsync", [](int fd) { return ::fsync(fd); },
       [](velmora_fh* fh) { return velmora_fsync(fh); }, 0},
      {"flush", nullptr, [](velmora_fh* fh) { return velmora_flush(fh); }, 0},
      {"ftruncate", [](int fd) { return ::ftruncate(fd, 0); },
       [](velmora_fh* fh) { return velmora_ftruncate(fh, 0); }, EINVAL},
      {"fallocate", [](int fd) { return ::fallocate(fd, 0, 0, 1); },
       [](velmora_fh* fh) { return velmora_fallocate(fh, 0, 0, 1); }, EBADF},
      {"fallocate keeping the size",
       [](int fd) { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1); },
       [](velmora_fh* fh) { return velmora_fallocate(fh, FALLOC_FL_KEEP_SIZE, 0, 1); }, EBADF},
      {"write lock", nullptr,
       [](velmora_fh* fh) {
         struct flock lock = {
             .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1, .l_pid = 0};
         return velmora_lock(fh, F_SETLK, &lock);
       },
       EBADF},
      {"read lock", nullptr,
       [](velmora_fh* fh) {
         struct flock lock = {
             .l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1, .l_pid = 0};
         return velmora_lock(fh, F_SETLK, &lock);
       },
       ENOLCK},
      {"object size", nullptr,
       [](velmora_fh* fh) { return static_cast<int>(velmora_get_object_size(fh)); }, EISDIR},
      {"storage files", nullptr,
       [](velmora_fh* fh) { return static_cast<int>(velmora_get_number_of_storage_files(fh)); },
       EISDIR},
  };
  for (const auto& call : calls) {
    if (call.on_system == nullptr) continue;
    SCOPED_TRACE(call.what);
    errno = 0;
    EXPECT_EQ(call.on_system(local) < 0 ? errno : 0, call.error) << "the system's own answer";
  }
  ::close(local);

  // A directory of the volume, one named by "..", the volume's own entry,
  // the root of every volume.
  const struct {
    std::string path;
    int flags;
  } opens[] = {{volume_ + "/d", O_RDONLY},
               {volume_ + "/d/sub/..", O_RDONLY | O_DIRECTORY},
               {InVolume(""), O_RDONLY},
               {"/", O_RDONLY | O_DIRECTORY}};
  for (const auto& open : opens) {
    SCOPED_TRACE(open.path);
    velmora_fh* fh = velmora_open(open.path.c_str(), open.flags, 0);
    ASSERT_NE(fh, nullptr) << std::strerror(errno);
    for (const auto& call : calls) {
      SCOPED_TRACE(call.what);
      errno = 0;
      EXPECT_EQ(call.on_volume(fh) < 0 ? errno : 0, call.error) << std::strerror(errno);
    }
    ASSERT_EQ(velmora_fstat(fh, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(velmora_get_number_of_allocated_bytes(fh), 0);
    // Asynchronously the same.
    const int ctx = velmora_aio_setup(1);
    ASSERT_GE(ctx, 0);
    velmora_iocb requests[] = {
        {.opcode = VELMORA_AIO_READ, .fh = fh, .buf = buffer, .offset = 0, .nbytes = sizeof buffer},
        {.opcode = VELMORA_AIO_FSYNC, .fh = fh},
        {.opcode = VELMORA_AIO_FALLOCATE, .fh = fh, .offset = 0, .nbytes = 1},
    };
    const int expected[] = {-EISDIR, 0, -EBADF};
    for (velmora_iocb& iocb : requests) ASSERT_EQ(velmora_aio_submit(ctx, &iocb), 0);
    velmora_io_event events[3];
    ASSERT_EQ(velmora_aio_getevents(ctx, 3, 3, events, nullptr), 3);
    for (const velmora_io_event& event : events)
      EXPECT_EQ(event.res, expected[event.obj - requests]);
    EXPECT_EQ(velmora_aio_destroy(ctx), 0);
    EXPECT_EQ(velmora_close(fh), 0);
    EXPECT_EQ(velmora_fstat(fh, &st), -1);
    EXPECT_EQ(errno, EBADF);
  }
  ExpectTreesUnchanged();
}

}  // namespace
}  // namespace velmora
