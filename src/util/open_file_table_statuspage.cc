#include "util/open_file_table_statuspage.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "threads/concurrent_hashmap-inl.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

namespace {

constexpr size_t kOftProcessNameCapacity = 100;

constexpr char kOftStreamTableCss[] =
    "table.pattern_detector_table td {\n  padding-top: 0px;\n  padding-bottom: 0px;\n}";

// A file key is the volume key, ':' and the decimal file id (the global file
// id the metadata service gave the file).  A key whose id is not exactly a
// decimal number, or that has no ':', names no file: reading the leading
// digits, or 0 for none, would show another file's name.
struct OftKeyParts {
  std::string volume;
  std::optional<int64_t> file_id;
};

OftKeyParts SplitOftKey(const std::string& key) {
  const size_t colon = key.find(':');
  if (colon == std::string::npos) return OftKeyParts{key, std::nullopt};
  return OftKeyParts{key.substr(0, colon), ParseDecimalId(std::string_view(key).substr(colon + 1))};
}

// "/" (".../" when the components do not reach the root), then every
// component but "", "." and ".." followed by "/".
std::string OftDirectoryPath(const std::vector<std::string>& components, size_t count,
                             bool complete) {
  std::string path = complete ? "/" : ".../";
  for (size_t i = 0; i < count; ++i) {
    const std::string& component = components[i];
    if (component.empty() || component == "." || component == "..") continue;
    path += component;
    path += '/';
  }
  return path;
}

}  // namespace

std::atomic<OpenFileTableStatusPage*> OpenFileTableStatusPage::instance_{nullptr};

OpenFileTableStatusPage::OpenFileTableStatusPage()
    : StatusServerPage("/oft", "Open File Table"), process_names_(kOftProcessNameCapacity) {}

OpenFileTableStatusPage* OpenFileTableStatusPage::GetInstance() {
  OpenFileTableStatusPage* started = instance_.load();
  if (started != nullptr) return started;
  static OpenFileTableStatusPage page;
  return &page;
}

std::string OpenFileTableStatusPage::GetCss() const {
  return StatusServerPage::GetCss() + kOftStreamTableCss;
}

StatusServerPage::ContentType OpenFileTableStatusPage::GetContentType(
    const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

void OpenFileTableStatusPage::SetPathResolver(PathResolver resolver) {
  MutexLock lock(&resolver_mutex_);
  path_resolver_ = std::move(resolver);
}

OpenFileTableStatusPage::PathResolver OpenFileTableStatusPage::GetPathResolver() const {
  MutexLock lock(&resolver_mutex_);
  return path_resolver_;
}

// The resolver runs on a copy, without the page's lock: it takes the volume
// layer's locks.
bool OpenFileTableStatusPage::ResolveKey(const std::string& key,
                                         PathResolution* resolution) const {
  const PathResolver resolver = GetPathResolver();
  if (!resolver) return false;
  const OftKeyParts parts = SplitOftKey(key);
  if (!parts.file_id) return false;
  *resolution = resolver(parts.volume, 0, *parts.file_id);
  return true;
}

std::string OpenFileTableStatusPage::ResolveFileName(const std::string& file_key) const {
  PathResolution resolution;
  if (!ResolveKey(file_key, &resolution) || resolution.components.empty()) return "";
  return resolution.components.back();
}

std::string OpenFileTableStatusPage::ResolveDirectoryPath(const std::string& directory_key) const {
  PathResolution resolution;
  if (!ResolveKey(directory_key, &resolution)) return "";
  return OftDirectoryPath(resolution.components, resolution.components.size(),
                          resolution.complete);
}

void OpenFileTableStatusPage::RegisterUnderlay(const std::string& file_key,
                                               const std::string& underlay_file_id) {
  open_files_.UpdateIfPresent(file_key, [&underlay_file_id](std::shared_ptr<OpenFileInfo>* record) {
    (*record)->SetUnderlayFileId(underlay_file_id);
  });
}

void OpenFileTableStatusPage::DeregisterOpenFile(const std::string& file_key) {
  const std::shared_ptr<OpenFileInfo> record = open_files_.Get(file_key);
  if (record == nullptr) {
    LOG(ERROR) << "Deregistering unknown open file " << file_key;
    return;
  }
  record->RemoveOpen();
}

void OpenFileTableStatusPage::DeregisterOpenFile(const std::string& file_key,
                                                 OpenFileInfo* record) {
  const std::shared_ptr<OpenFileInfo> found = open_files_.Get(file_key);
  if (found.get() == record) {
    record->RemoveOpen();
    return;
  }
  LOG(ERROR) << "Deregistering unknown open file " << file_key;
  // Another record under the key, or none: the opens of this one are still
  // counted on it and its ancestors, and only this close can end them.
  if (record->GetOpenFiles() > 0) record->RemoveOpen();
}

OpenFileTableStatusPage::PinnedHierarchy::~PinnedHierarchy() {
  for (const NodePointer& node : held_) node->Unpin();
}

OpenFileTableStatusPage::NodePointer OpenFileTableStatusPage::EstablishHierarchy(
    OperationContext* context, const std::string& volume, int64_t now_ms) {
  PinnedHierarchy pinned;
  EstablishPinnedHierarchy(context, volume, now_ms, &pinned);
  return pinned.process();
}

// Each node is pinned in its create-or-update step, under the stripe where
// the analysis pass would look for it: a node found idle is not dropped
// between here and the caller's open or count.
void OpenFileTableStatusPage::EstablishPinnedHierarchy(OperationContext* context,
                                                       const std::string& volume, int64_t now_ms,
                                                       PinnedHierarchy* pinned) {
  CHECK(context != nullptr) << "Expected OperationContext";
  NodePointer volume_node;
  // A volume is a root: it has no parent to follow.
  volumes_.CreateAndOrUpdateWithShared(
      volume, [](NodePointer* node, bool) { (*node)->Pin(); }, &volume_node,
      HierarchicalCounter::kVolume, volume, 0, nullptr, now_ms);
  pinned->Hold(volume_node);

  // An unset uid (all bits set) reads as negative.
  const int32_t uid = static_cast<int32_t>(context->uid());
  std::string user_name = context->GetUserName();
  if (user_name.empty() && uid < 0) user_name = "unknown";
  NodePointer user_node;
  users_.CreateAndOrUpdateWithShared(
      UserKey(volume, uid),
      [&volume_node](NodePointer* node, bool) {
        (*node)->SetParentUnlessOpen(volume_node);
        (*node)->Pin();
      },
      &user_node, HierarchicalCounter::kUser, std::move(user_name), uid, volume_node, now_ms);
  pinned->Hold(user_node);

  const int32_t pid = context->GetPidOrMax();
  const char* carried_name = context->GetProcessName();
  std::string process_name;
  if (carried_name != nullptr) {
    process_name = carried_name;
  } else if (pid < 0) {
    process_name = "unknownX";
  }
  NodePointer process_node;
  processes_.CreateAndOrUpdateWithShared(
      ProcessKey(volume, uid, pid),
      [&user_node](NodePointer* node, bool) {
        (*node)->SetParentUnlessOpen(user_node);
        (*node)->Pin();
      },
      &process_node, HierarchicalCounter::kProcess, std::move(process_name), pid, user_node,
      now_ms);
  pinned->Hold(process_node);

  // A pid seen again becomes the most recently used entry; a new one is
  // named by its number until the name resolution finds its program.
  process_names_.Insert(pid, std::to_string(pid));
}

std::shared_ptr<OpenFileInfo> OpenFileTableStatusPage::AddOpenFile(
    const std::string& file_key, file_id_t parent_id, const std::string* path, bool created,
    const std::vector<std::string>& cluster) {
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  std::shared_ptr<OpenFileInfo> record;
  OperationContext* context = OperationContext::GetCurrent();
  if (context == nullptr) {
    // The open is counted under the stripe lock, so that the analysis pass
    // never drops a record that is being opened.
    open_files_.CreateAndOrUpdateWithShared(
        file_key, [](std::shared_ptr<OpenFileInfo>* node, bool) { (*node)->AddOpen(); }, &record,
        this, std::string(), file_key, nullptr, cluster, now_ms);
    return record;
  }

  const OftKeyParts parts = SplitOftKey(file_key);
  // Pinned until the open has been counted on every node of the chain.
  PinnedHierarchy pinned;
  EstablishPinnedHierarchy(context, parts.volume, now_ms, &pinned);
  const NodePointer process_node = pinned.process();
  if (created) {
    process_node->CountCreate();
  } else {
    process_node->CountOpen();
  }

  std::string directory_key;
  std::string directory_name;
  std::string file_name;
  PathResolution resolution;
  if (path != nullptr) {
    const size_t slash = path->rfind('/');
    if (slash == std::string::npos) {
      directory_name = "/";
      file_name = *path;
    } else {
      directory_name = path->substr(0, slash + 1);
      file_name = path->substr(slash + 1);
    }
    directory_key = directory_name;
  } else if (parent_id.Get() == 0 && ResolveKey(file_key, &resolution)) {
    // The last component is the file itself.
    const size_t count = resolution.components.empty() ? 0 : resolution.components.size() - 1;
    directory_key = OftDirectoryPath(resolution.components, count, resolution.complete);
    directory_name = directory_key;
  } else {
    directory_key = parts.volume + ":" + std::to_string(parent_id.Get());
  }

  NodePointer directory_node;
  directories_.CreateAndOrUpdateWithShared(
      directory_key,
      [&process_node](NodePointer* node, bool) {
        (*node)->SetParentUnlessOpen(process_node);
        (*node)->Pin();
      },
      &directory_node, HierarchicalCounter::kDirectory, std::move(directory_name), 0,
      process_node, now_ms);
  pinned.Hold(directory_node);

  open_files_.CreateAndOrUpdateWithShared(
      file_key,
      [&directory_node](std::shared_ptr<OpenFileInfo>* node, bool) {
        (*node)->SetParentUnlessOpen(directory_node);
        (*node)->AddOpen();
      },
      &record, this, std::move(file_name), file_key, directory_node, cluster, now_ms);
  return record;
}

void OpenFileTableStatusPage::RegisterNewFileId(const std::string& old_key,
                                                const std::string& new_key) {
  std::shared_ptr<OpenFileInfo> record;
  const bool erased = open_files_.Erase(old_key, &record);
  CHECK(erased) << "erased";
  record->SetFileKey(new_key);
  open_files_.Insert(new_key, std::move(record));
}

void OpenFileTableStatusPage::CountOnProcess(const std::string& volume, int kind) {
  OperationContext* context = OperationContext::GetCurrent();
  if (context == nullptr) return;
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  PinnedHierarchy pinned;
  EstablishPinnedHierarchy(context, volume, now_ms, &pinned);
  const NodePointer process_node = pinned.process();
  switch (kind) {
    case kActivityFileDeletes:
      process_node->CountDelete();
      break;
    case kActivityStats:
      process_node->CountStat();
      break;
    default:
      process_node->CountReaddir();
      break;
  }
}

void OpenFileTableStatusPage::RecordDelete(const std::string& volume) {
  CountOnProcess(volume, kActivityFileDeletes);
}
void OpenFileTableStatusPage::RecordStat(const std::string& volume) {
  CountOnProcess(volume, kActivityStats);
}
void OpenFileTableStatusPage::RecordReaddir(const std::string& volume) {
  CountOnProcess(volume, kActivityReaddirs);
}

}  // namespace velmora
