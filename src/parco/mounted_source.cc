#include "parco/mounted_source.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "options/pbrpc_url.h"

namespace velmora {
namespace {

constexpr const char* kMountType = "fuse.velmora";
constexpr const char* kNamePrefix = "velmora@";

// A field as the table writes it: space, tab, newline and backslash as a
// backslash and three octal digits.
std::string Unescape(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

struct MountLine {
  std::filesystem::path root;
  std::filesystem::path point;
  std::string type;
  std::string source;
};

// One line: "id parent major:minor root point options [optional...] - type
// source super-options".  A line that does not read so is nullopt.
std::optional<MountLine> ParseMountLine(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 2 >= fields.size()) return std::nullopt;
  MountLine mount{.root = Unescape(fields[3]),
                  .point = Unescape(fields[4]),
                  .type = fields[separator + 1],
                  .source = Unescape(fields[separator + 2])};
  if (!mount.root.is_absolute() || !mount.point.is_absolute()) return std::nullopt;
  return mount;
}

// Lexically normal, without a trailing separator ("/a/b/." is "/a/b").
std::filesystem::path Normal(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

bool SharesAnAddress(const PbrpcUrl& url, const std::string& registry) {
  PbrpcUrl ours;
  try {
    ours.ParseAddresses(registry, kPbrpcScheme, kDefaultRegistryPort);
  } catch (const InvalidURLException&) {
    return false;
  }
  for (const std::string& address : url.GetAddresses()) {
    for (const std::string& our_address : ours.GetAddresses()) {
      if (address == our_address) return true;
    }
  }
  return false;
}

}  // namespace

bool IsAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& base) {
  const std::filesystem::path p = Normal(path);
  const std::filesystem::path b = Normal(base);
  auto at = p.begin();
  for (const std::filesystem::path& part : b) {
    if (at == p.end() || *at != part) return false;
    ++at;
  }
  return true;
}

std::optional<std::filesystem::path> VolumePathOfMountedSource(
    const std::filesystem::path& source, const std::string& registry,
    const std::string& mountinfo) {
  std::optional<MountLine> deepest;
  size_t deepest_length = 0;
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::optional<MountLine> mount = ParseMountLine(line);
    if (!mount || !IsAtOrBelow(source, mount->point)) continue;
    const size_t length = std::distance(mount->point.begin(), mount->point.end());
    // A later mount on the same point covers an earlier one.
    if (!deepest || length >= deepest_length) {
      deepest = std::move(mount);
      deepest_length = length;
    }
  }
  if (!deepest || deepest->type != kMountType) return std::nullopt;
  std::string url_text = deepest->source;
  if (url_text.starts_with(kNamePrefix)) url_text.erase(0, std::string(kNamePrefix).size());
  // The mount program writes the commas of a registry list as '|'.
  url_text = ReplaceAll(url_text, "|", ",");
  PbrpcUrl url;
  try {
    url.ParseUrl(url_text, kPbrpcScheme, kDefaultRegistryPort);
  } catch (const InvalidURLException&) {
    return std::nullopt;
  }
  if (url.GetAddresses().empty() || !SharesAnAddress(url, registry)) return std::nullopt;
  // Inside the mount's file system: the part of it the mount shows (a bind
  // mount may show a directory of it), then the source's place below the
  // mount point.
  std::filesystem::path inside = "/";
  inside /= url.path().empty() ? "/" : url.path();
  inside /= deepest->root.relative_path();
  inside /= source.lexically_relative(deepest->point);
  inside = Normal(inside);
  // A mount of the registry's volume list (no volume in its URL) has the
  // volumes as its first level, as the C interface has.
  return url.volume().empty() ? inside : Normal(("/" + url.volume()) / inside.relative_path());
}

std::string ReadMountTable() {
  std::ifstream table("/proc/self/mountinfo");
  return std::string(std::istreambuf_iterator<char>(table), {});
}

}  // namespace velmora
