// The JSON form of the open-file table: "/oft/json".

#include <memory>
#include <string>

#include "base/json.h"

#include "data/STORAGESERVICE.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "threads/concurrent_hashmap-inl.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {

namespace {

constexpr char kOftJsonOpening[] = "{\"files\": [";
constexpr char kOftJsonClosing[] = "]}";

nlohmann::json OftLockJson(const osd::Lock& lock) {
  nlohmann::json entry = nlohmann::json::object();
  entry["exclusive"] = lock.exclusive();
  entry["length"] = lock.length();
  // A number the enum does not define has no name: "".
  const google::protobuf::EnumValueDescriptor* name =
      osd::Lock_LockNamespace_descriptor()->FindValueByNumber(lock.lock_namespace());
  entry["namespace"] = name == nullptr ? std::string() : name->name();
  entry["offset"] = lock.offset();
  entry["owner"] = lock.owner_id();
  return entry;
}

// The JSON names of the access patterns, and whether the window's horizon
// is shown (only windows that prefetch have one).
nlohmann::json OftWindowJson(int32_t pattern, int32_t horizon) {
  const char* name = "undecided";
  bool prefetches = false;
  switch (pattern) {
    case static_cast<int32_t>(AccessPattern::Random):
      name = "random";
      break;
    case static_cast<int32_t>(AccessPattern::ExpectingSequential):
      name = "expecting-sequential";
      prefetches = true;
      break;
    case static_cast<int32_t>(AccessPattern::Sequential):
      name = "sequential";
      prefetches = true;
      break;
    default:
      break;
  }
  nlohmann::json window = nlohmann::json::object();
  window["pattern"] = name;
  window["prefetch_horizon_objects"] = prefetches ? horizon : 0;
  return window;
}

}  // namespace

std::string OpenFileTableStatusPage::GenerateFileJson(const OpenFileInfo& record) const {
  nlohmann::json file = nlohmann::json::object();
  file["file_id"] = record.file_key();
  const std::shared_ptr<HierarchicalCounter> parent = record.GetParent();
  file["path"] = parent == nullptr ? nlohmann::json(nullptr) : nlohmann::json(parent->GetName());
  file["name"] = record.GetName();
  file["access"]["mode"] = record.access_mode();

  nlohmann::json locks = nlohmann::json::array();
  for (const osd::Lock& lock : record.locks()) locks.push_back(OftLockJson(lock));
  file["locks"] = std::move(locks);

  nlohmann::json& statistics = file["statistics"];
  statistics["rate"]["bytes"] = record.GetRate(kActivityIoBytes);
  statistics["rate"]["operations"] = record.GetRate(kActivityIoOperations);
  statistics["total"]["bytes"] = record.GetTotal(kActivityIoBytes);
  statistics["total"]["operations"] = record.GetTotal(kActivityIoOperations);
  statistics["in_flight"]["operations"] = record.GetInFlight();
  statistics["in_flight"]["max_operations"] = record.GetMaxInFlight();

  nlohmann::json flags = nlohmann::json::array();
  if ((record.io_flags() & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0) flags.push_back("O_DIRECT");
  if ((record.io_flags() & pbrpc::SYSTEM_V_FCNTL_H_O_SYNC) != 0) flags.push_back("O_SYNC");
  file["effective_io_flags"] = std::move(flags);

  if (record.HasPatternDetector()) {
    // Kept alive until its status is taken; a detector that is gone shows
    // no pattern.
    const std::shared_ptr<PatternDetectorStatus> detector = record.GetPatternDetector();
    if (detector != nullptr) file["access"]["pattern"] = detector->GetStatusJson();
  } else if (!record.pattern().empty()) {
    nlohmann::json windows = nlohmann::json::array();
    for (size_t i = 0; i < record.pattern().size(); ++i) {
      windows.push_back(OftWindowJson(record.pattern()[i], record.prefetch_horizons()[i]));
    }
    file["access"]["pattern"] = std::move(windows);
  }
  // Names and keys come from applications and peers: bytes that are not
  // UTF-8 are replaced rather than failing the whole page.
  return file.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string OpenFileTableStatusPage::GetJson(const std::string& /*sub_path*/) {
  std::string out = kOftJsonOpening;
  bool first = true;
  open_files_.Iterate([this, &out, &first](const std::shared_ptr<OpenFileInfo>* value,
                                           const std::string& /*key*/) {
    const OpenFileInfo& record = **value;
    MutexLock lock(&record.mutex());
    // Closed, waiting for the analysis pass to remove it.
    if (record.GetOpenFiles() <= 0) return;
    if (!first) out += ',';
    first = false;
    out += GenerateFileJson(record);
  });
  out += kOftJsonClosing;
  return out;
}

}  // namespace velmora
