// The C interface's checks of callers' paths: the input (up to its first
// NUL, as a C string ends) is a path.  The last name is a view into the
// path with no slash in it and only slashes after it, and its kind follows
// from its text; whether the path asks for a directory is stated again from
// the path's names.  Paths the system walks alike (repeated slashes, a
// trailing slash for the last name, a relative path, which the interface
// takes from its root) get the same answers.  A path kept within the root
// (whose ".." is the root itself) never climbs above it and keeps its last
// name.  And the walk through the names that "." or ".." follows, made on
// that path over a small tree through a stand-in for the adapter's getattr
// (which resolves ".." from the text and refuses one above the root), must
// answer what a walk through the tree itself answers, as the kernel walks.

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "libvelmora/path_checks.h"

namespace {

using velmora::LastName;

std::vector<std::string_view> PathNames(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string CollapseSlashes(std::string_view path) {
  std::string collapsed;
  for (const char c : path) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  return collapsed;
}

// The tree of the walk: "/d", "/d/sub" and "/e" are directories, "/f" and
// "/d/g" files; every other name is missing.
constexpr std::string_view kPathCheckDirectories[] = {"/d", "/d/sub", "/e"};
constexpr std::string_view kPathCheckFiles[] = {"/f", "/d/g"};

// The entry at a path of plain names: 0 with its mode, or -ENOENT.
int EntryAt(const std::string& plain, mode_t* mode) {
  if (plain.empty()) {
    *mode = S_IFDIR;
    return 0;
  }
  for (const std::string_view directory : kPathCheckDirectories) {
    if (plain == directory) {
      *mode = S_IFDIR;
      return 0;
    }
  }
  for (const std::string_view file : kPathCheckFiles) {
    if (plain == file) {
      *mode = S_IFREG;
      return 0;
    }
  }
  return -ENOENT;
}

// The adapter's getattr: the path normalised from its text ("." dropped,
// ".." taking the name before it, above the root refused with EINVAL),
// then its names looked up from the root.
int AdapterGetattr(std::string_view path, struct stat* st) {
  std::vector<std::string_view> names;
  for (const std::string_view name : PathNames(path)) {
    if (name == ".") continue;
    if (name == "..") {
      if (names.empty()) return -EINVAL;
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string plain;
  for (const std::string_view name : names) {
    mode_t mode = 0;
    if (const int found = EntryAt(plain, &mode); found < 0) return found;
    if (!S_ISDIR(mode)) return -ENOTDIR;
    plain += '/';
    plain += name;
  }
  mode_t mode = 0;
  if (const int found = EntryAt(plain, &mode); found < 0) return found;
  st->st_mode = mode;
  return 0;
}

// The kernel's walk of the same path (trailing slashes aside, which the
// interface checks apart): each name is looked up in the directory reached
// so far, "." is that directory, ".." its parent (the root's is the root).
int KernelWalk(std::string_view path) {
  std::vector<std::string> reached;  // the plain names down to here
  for (const std::string_view name : PathNames(path)) {
    std::string plain;
    for (const std::string& part : reached) plain += "/" + part;
    mode_t mode = 0;
    if (const int found = EntryAt(plain, &mode); found < 0) return found;
    if (!S_ISDIR(mode)) return -ENOTDIR;
    if (name == ".") continue;
    if (name == "..") {
      if (!reached.empty()) reached.pop_back();
      continue;
    }
    reached.emplace_back(name);
  }
  std::string plain;
  for (const std::string& part : reached) plain += "/" + part;
  mode_t mode = 0;
  return EntryAt(plain, &mode);
}

// Whether a ".." of `path` climbs above the root, which the adapter refuses
// and the interface keeps at the root.
bool ClimbsAboveRoot(std::string_view path) {
  size_t depth = 0;
  for (const std::string_view name : PathNames(path)) {
    if (name == ".") continue;
    if (name == "..") {
      if (depth == 0) return true;
      --depth;
      continue;
    }
    ++depth;
  }
  return false;
}

// The path the interface hands on for `path`.
std::string WithinRoot(const std::string& path) {
  std::string within;
  return velmora::KeepWithinRoot(path, &within) ? within : path;
}

// The interface's walk: on the path kept within the root.
int WalkOnTree(const std::string& path) {
  return velmora::WalkDotNames(WithinRoot(path), [](const std::string& prefix, struct stat* st) {
    return AdapterGetattr(prefix, st);
  });
}

struct PathAnswers {
  LastName kind;
  std::string last_name;
  bool asks_for_directory;
  int walk;
};

PathAnswers AnswersFor(const std::string& path) {
  return {velmora::LastNameOf(path.c_str()), std::string(velmora::LastNameIn(path)),
          velmora::AsksForDirectory(path.c_str()), WalkOnTree(path)};
}

void CheckSameAnswers(const PathAnswers& got, const PathAnswers& expected, const std::string& what) {
  VELMORA_FUZZ_CHECK(path_checks, got.kind == expected.kind, what);
  VELMORA_FUZZ_CHECK(path_checks, got.last_name == expected.last_name, what);
  VELMORA_FUZZ_CHECK(path_checks, got.asks_for_directory == expected.asks_for_directory, what);
  VELMORA_FUZZ_CHECK(path_checks, got.walk == expected.walk, what);
}

// The last name of an absolute `path`, and what its text says.
void CheckLastName(const std::string& path) {
  const std::string_view name = velmora::LastNameIn(path);
  const std::string what = "'" + path + "'";
  VELMORA_FUZZ_CHECK(path_checks, name.data() >= path.data(), what);
  VELMORA_FUZZ_CHECK(path_checks, name.data() + name.size() <= path.data() + path.size(), what);
  VELMORA_FUZZ_CHECK(path_checks, name.find('/') == std::string_view::npos, what);
  const size_t begin = static_cast<size_t>(name.data() - path.data());
  const size_t end = begin + name.size();
  VELMORA_FUZZ_CHECK(path_checks, path.find_first_not_of('/', end) == std::string::npos, what);
  const std::vector<std::string_view> names = PathNames(path);
  VELMORA_FUZZ_CHECK(path_checks, name.empty() == names.empty(), what);
  if (!names.empty()) {
    VELMORA_FUZZ_CHECK(path_checks, name == names.back(), what);
    VELMORA_FUZZ_CHECK(path_checks, begin > 0 && path[begin - 1] == '/', what);
  }
  const LastName kind = velmora::LastNameOf(path.c_str());
  const LastName expected = names.empty()        ? LastName::kRoot
                            : name == "."        ? LastName::kDot
                            : name == ".."       ? LastName::kDotDot
                                                 : LastName::kName;
  VELMORA_FUZZ_CHECK(path_checks, kind == expected, what);
}

// A path asks for a directory when a slash follows its last name or that
// name is "." after another name; a path of "." names alone is the root.
void CheckAsksForDirectory(const std::string& path) {
  const std::vector<std::string_view> names = PathNames(path);
  bool only_dots = true;
  for (const std::string_view name : names) only_dots = only_dots && name == ".";
  const bool expected = !only_dots && (path.back() == '/' || names.back() == ".");
  VELMORA_FUZZ_CHECK(path_checks, velmora::AsksForDirectory(path.c_str()) == expected,
                     "'" + path + "'");
  if (!only_dots) {
    VELMORA_FUZZ_CHECK(path_checks, velmora::AsksForDirectory((path + "/").c_str()), path);
    VELMORA_FUZZ_CHECK(path_checks, velmora::AsksForDirectory((path + "/.").c_str()), path);
  }
}

// The path kept within the root: changed only when a ".." climbs above
// it, then never climbing, with the same kind of last name (the same name,
// and whether it asks for a directory, when it is one).
void CheckWithinRoot(const std::string& path) {
  std::string within;
  const bool kept = velmora::KeepWithinRoot(path, &within);
  const std::string what = "'" + path + "' as '" + within + "'";
  VELMORA_FUZZ_CHECK(path_checks, kept == ClimbsAboveRoot(path), what);
  if (!kept) return;
  VELMORA_FUZZ_CHECK(path_checks, !ClimbsAboveRoot(within) && !within.empty(), what);
  VELMORA_FUZZ_CHECK(path_checks, within.size() < path.size(), what);
  const bool name = velmora::LastNameOf(path.c_str()) == LastName::kName;
  VELMORA_FUZZ_CHECK(path_checks, name == (velmora::LastNameOf(within.c_str()) == LastName::kName),
                     what);
  if (name) {
    VELMORA_FUZZ_CHECK(path_checks, velmora::LastNameIn(within) == velmora::LastNameIn(path), what);
    VELMORA_FUZZ_CHECK(path_checks,
                       velmora::AsksForDirectory(within.c_str()) ==
                           velmora::AsksForDirectory(path.c_str()),
                       what);
  }
}

// The walk with the adapter's getattr after it answers as the kernel does,
// the root's ".." included.
void CheckWalk(const std::string& path) {
  const int walk = WalkOnTree(path);
  VELMORA_FUZZ_CHECK(path_checks, walk == 0 || walk == -ENOENT || walk == -ENOTDIR,
                     "'" + path + "': " + std::to_string(walk));
  struct stat st = {};
  const int through_interface = walk < 0 ? walk : AdapterGetattr(WithinRoot(path), &st);
  VELMORA_FUZZ_CHECK(path_checks, through_interface == KernelWalk(path),
                     "'" + path + "': " + std::to_string(through_interface) + " against " +
                         std::to_string(KernelWalk(path)));
}

}  // namespace

VELMORA_FUZZ_TARGET(path_checks) {
  // Long paths only repeat what short ones show, at a cost per name.
  if (size > 512) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  input.resize(input.find('\0') == std::string::npos ? input.size() : input.find('\0'));
  const std::string path = "/" + input;

  CheckLastName(path);
  CheckAsksForDirectory(path);
  CheckWithinRoot(path);
  CheckWithinRoot(input);
  CheckWalk(path);

  const PathAnswers answers = AnswersFor(path);
  CheckSameAnswers(AnswersFor(input), answers, "relative '" + input + "'");
  CheckSameAnswers(AnswersFor(CollapseSlashes(path)), answers, "collapsed '" + path + "'");
  CheckSameAnswers(AnswersFor("//" + input), answers, "doubled root '" + input + "'");
  // A trailing slash asks for a directory and changes nothing else.
  PathAnswers slashed = AnswersFor(path + "/");
  slashed.asks_for_directory = answers.asks_for_directory;
  CheckSameAnswers(slashed, answers, "slashed '" + path + "'");
  return 0;
}
