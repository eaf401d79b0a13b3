// The readers of the kernel's text files behind the system metrics: the
// "key: value" lines of meminfo and status, the columns of the resource
// limits, the header and value lines of netstat, the fields of the stat
// file and CPU lists.  The names they build from that text must always make
// an acceptable metric name once sanitised (the registry ends the process
// for any other), values must come from the same column as their names,
// and a CPU list yields only numbers inside the bound it promises.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_target.h"
#include "metrics/metric_base.h"
#include "util/system_metrics.h"

namespace {

using velmora::fuzz::FuzzInvariantFailed;

constexpr const char* kSystemMetricsTarget = "system_metrics_text";

void CheckMetricName(const std::string& prefix, const std::string& raw) {
  const std::string name = velmora::SanitizeMetricName(raw);
  if (!name.starts_with(prefix)) FuzzInvariantFailed(kSystemMetricsTarget, "prefix lost: " + name);
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '/';
    if (!allowed) FuzzInvariantFailed(kSystemMetricsTarget, "unsafe metric name: " + name);
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(system_metrics_text) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = velmora::SplitString(input, "\n", false);

  for (const std::string& line : lines) {
    std::string key;
    std::string value;
    if (velmora::internal::ParseKeyValueLine(line, &key, &value)) {
      CheckMetricName("/server/memory_", "/server/memory_" + key);
      if (key != velmora::TrimWhitespace(key) || value != velmora::TrimWhitespace(value)) {
        FuzzInvariantFailed(kSystemMetricsTarget, "untrimmed field in: " + line);
      }
    } else if (line.find(':') != std::string::npos) {
      FuzzInvariantFailed(kSystemMetricsTarget, "line with a colon refused: " + line);
    }

    velmora::internal::LimitLine limit;
    if (velmora::internal::ParseLimitLine(line, &limit)) {
      CheckMetricName("/service/limit_", limit.base + "_soft");
      if (limit.base.find(' ') != std::string::npos) {
        FuzzInvariantFailed(kSystemMetricsTarget, "blank in limit name: " + limit.base);
      }
    }
  }

  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    const std::vector<std::pair<std::string, std::string>> fields =
        velmora::internal::ParseNetstatPair(lines[i], lines[i + 1]);
    const std::vector<std::string> values = velmora::SplitString(lines[i + 1], " ", false);
    for (size_t f = 0; f < fields.size(); ++f) {
      CheckMetricName("/server/netstat_", fields[f].first);
      if (fields[f].second != values[f + 1]) {
        FuzzInvariantFailed(kSystemMetricsTarget, "value of another column: " + fields[f].first);
      }
    }
  }

  const std::vector<std::string> stat = velmora::internal::SplitStatFields(input);
  if (input.find(')') == std::string::npos && stat != velmora::SplitString(input, " ", false)) {
    FuzzInvariantFailed(kSystemMetricsTarget, "stat fields without a command name differ");
  }

  try {
    for (const int32_t cpu : velmora::internal::ParseCpuList(input, "/fuzz")) {
      if (cpu < 0 || cpu >= (1 << 16)) {
        FuzzInvariantFailed(kSystemMetricsTarget, "CPU number out of bounds");
      }
    }
  } catch (const std::exception&) {
    // Refused lists are fine.
  }
  return 0;
}
