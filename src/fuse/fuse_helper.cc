/*
 * Settles what the client agrees with the kernel when a FUSE session starts, and how long the
 * kernel may cache what it is told afterwards. NegotiateFuseCapabilities turns the tunables and
 * the mount options into limits and capability bits on the connection, and writes back into the
 * options what the kernel made of them. Later replies take their cache timeouts from
 * FillEntryParam and KernelTimeout, which read the tunable on each call. The no-op IO switch works
 * differently: LatchNoopIoSetting has to run before IsNoopIoEnabled can report true.
 */
#include "fuse/fuse_helper.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "posix/fuse_options.h"
#include "util/logging.h"

namespace velmora {

GlobalConstant<uint32_t> fuse_max_readahead("fuse_max_readahead", 1310720,
                                            "FUSE maximum readahead");
GlobalConstant<uint32_t> fuse_max_num_threads("fuse_max_num_threads", 1000,
                                              "FUSE maximum number of threads in the fuse loop.");
GlobalConstant<uint32_t> fuse_max_background("fuse_max_background", 128,
                                             "FUSE maximum background jobs");
// Zero means no override: NegotiateFuseCapabilities then uses MaxFuseThreads(), which is 1000 with
// the defaults here.
GlobalConstant<uint32_t> fuse_congestion_threshold_override(
    "fuse_congestion_threshold_override", 0,
    "FUSE congestion threshold. Beyond this threshold spinlocks are avoided");
GlobalConstant<bool> fuse_async_read("fuse_async_read", true, "FUSE async read usage");
GlobalConstant<bool> fuse_kernel_metadata_timeouts(
    "fuse_kernel_metadata_timeouts", true,
    "Let the kernel keep names and attributes for the metadata cache's time to live; when off "
    "their timeouts are zero and every lookup and getattr reaches the client, which answers "
    "from its metadata cache.");
GlobalConstant<bool> enable_pagecache_writeback(
    "enable_pagecache_writeback", false,
    "Enables async parallel writebacks of the dirty data in page cache.");
GlobalConstant<std::string> no_interrupt_for(
    "no-interrupt-for", "git",
    "Don't allow requests from these process names to be interrupted. Multiple items can be "
    "separated with commas.");
FeatureFlag fuse_killpriv("fuse-killpriv", false);

StringSetMetric fuse_capabilities_metric("/client/fuse_capabilities",
                                         "Announced capabilities of FUSE");
StringMetric fuse_protocol_version_metric("/client/fuse_protocol_version",
                                          "FUSE protocol version number");
GaugeMetricWithStats concurrent_write_ops("/fuse/concurrent_write_ops",
                                          "Concurrent write operations");
GaugeMetricWithStats concurrent_read_ops("/fuse/concurrent_read_ops",
                                         "Concurrent read operations");
GaugeMetricWithStats concurrent_open_ops("/fuse/concurrent_open_ops",
                                         "Concurrent open operations");

LatencyLog lowlevel_operations_latency_log("lowlevel_operations", "operation,inode,offset,size",
                                           &enable_latency_log_lowlevel_operations);

namespace {

GlobalConstant<bool> enable_noop_io("enable-noop-io", false,
                                    "Return directly in read() and write() calls");
// False until LatchNoopIoSetting stores a value, so IO behaves normally if that call is never
// made.
std::atomic<bool> noop_io_latched{false};

struct FuseCapabilityName {
  uint32_t bit;
  const char* name;
};

// The order here is the order of names in the logged text. A bit without an entry is left out of
// that text silently, so a newly requested capability needs a row too.
constexpr FuseCapabilityName kFuseCapabilityNames[] = {
    {FUSE_CAP_ASYNC_READ, "async read"},
    {FUSE_CAP_POSIX_LOCKS, "posix locks"},
    {FUSE_CAP_ATOMIC_O_TRUNC, "atomic O_TRUNC"},
    {FUSE_CAP_EXPORT_SUPPORT, "export support"},
    {FUSE_CAP_DONT_MASK, "don't mask"},
    {FUSE_CAP_SPLICE_WRITE, "splice write"},
    {FUSE_CAP_SPLICE_MOVE, "splice move"},
    {FUSE_CAP_SPLICE_READ, "splice read"},
    {FUSE_CAP_FLOCK_LOCKS, "flock"},
    {FUSE_CAP_IOCTL_DIR, "directory ioctl"},
    {FUSE_CAP_AUTO_INVAL_DATA, "auto invalidate data"},
    {FUSE_CAP_READDIRPLUS, "readdir plus"},
    {FUSE_CAP_READDIRPLUS_AUTO, "readdir plus auto"},
    {FUSE_CAP_ASYNC_DIO, "async direct IO"},
    {FUSE_CAP_WRITEBACK_CACHE, "writeback cache"},
    {FUSE_CAP_NO_OPEN_SUPPORT, "no open support"},
    {FUSE_CAP_PARALLEL_DIROPS, "parallel dirops"},
    {FUSE_CAP_POSIX_ACL, "posix acl"},
    {FUSE_CAP_HANDLE_KILLPRIV, "handle killpriv"},
    {kFuseCapHandleKillpriv2, "handle killpriv2"},
};

// What every session wants: posix locks, atomic O_TRUNC, don't mask, flock,
// readdir plus and async direct IO.
constexpr uint32_t kBaseWantedCapabilities = FUSE_CAP_POSIX_LOCKS | FUSE_CAP_ATOMIC_O_TRUNC |
                                             FUSE_CAP_DONT_MASK | FUSE_CAP_FLOCK_LOCKS |
                                             FUSE_CAP_READDIRPLUS | FUSE_CAP_ASYNC_DIO;
// Pins the combined bits, so a changed constant or an edit to the set stops the build instead of
// quietly altering what is requested.
static_assert(kBaseWantedCapabilities == 0xA44A);

constexpr uint32_t kFuseMaxWrite = 1048576;

// Gives lowercase hex without a 0x prefix. A 32-bit value needs at most 8 digits and the
// terminator, so 16 chars cannot overflow.
std::string HexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

}  // namespace

std::string FormatFuseCapabilities(uint32_t bits) {
  std::string names;
  for (const FuseCapabilityName& capability : kFuseCapabilityNames) {
    if ((bits & capability.bit) == 0) {
      continue;
    }
    if (!names.empty()) {
      names += ", ";
    }
    names += capability.name;
    fuse_capabilities_metric.Insert(capability.name);
  }
  return names;
}

uint32_t MaxFuseThreads() { return std::max(fuse_max_background.Get(), fuse_max_num_threads.Get()); }

// Changes both arguments, so code that depends on the permission and ACL options must read them
// after this call.
void NegotiateFuseCapabilities(fuse_conn_info* conn, FuseOptions* options) {
  conn->max_write = kFuseMaxWrite;
  conn->max_readahead = fuse_max_readahead.Get();
  conn->max_background = fuse_max_background.Get();
  const uint32_t congestion_threshold = fuse_congestion_threshold_override.Get();
  conn->congestion_threshold = congestion_threshold != 0 ? congestion_threshold : MaxFuseThreads();

  LOG(INFO) << "FUSE announces support for " << FormatFuseCapabilities(conn->capable);
  fuse_protocol_version_metric.Set(std::to_string(conn->proto_major) + "." +
                                   std::to_string(conn->proto_minor));

  uint32_t want = kBaseWantedCapabilities;
  if (fuse_async_read.Get()) {
    want |= FUSE_CAP_ASYNC_READ;
  }
  if (fuse_killpriv.IsEnabled()) {
    want |= kFuseCapHandleKillpriv2;
  }
  // With default_permissions the kernel checks access itself, so it has to know the ACLs. The bit
  // is requested only after testing the kernel's offer, hence it never shows up among the
  // unsupported ones below.
  if (!options->no_default_permissions_) {
    if ((conn->capable & FUSE_CAP_POSIX_ACL) != 0) {
      want |= FUSE_CAP_POSIX_ACL;
      options->kernel_posix_acls_ = true;
    } else {
      LOG(WARNING) << "The kernel does not support POSIX ACLs. Disabling "
                      "default_permissions to retain correct access control "
                      "behavior.";
      options->no_default_permissions_ = true;
    }
  }
  if (options->auto_invalidate_data_) {
    want |= FUSE_CAP_AUTO_INVAL_DATA;
  }
  if (enable_pagecache_writeback.Get()) {
    want |= FUSE_CAP_WRITEBACK_CACHE;
  }

  // libfuse refuses a session that wants bits the kernel did not offer, so these are masked out.
  // For example, wanting a44b from a kernel without async direct IO leaves 8000 here, and want
  // becomes 244b.
  const uint32_t unsupported = want & ~conn->capable;
  if (unsupported != 0) {
    LOG(WARNING) << "FUSE does not support features " << FormatFuseCapabilities(unsupported)
                 << " which had to be disabled (" << HexText(unsupported) << ").";
    want &= conn->capable;
  }
  // Assigned, not ORed in: defaults that libfuse put into want beforehand survive only if they
  // were chosen above.
  conn->want = want;
  LOG(INFO) << "FUSE capabilities enabled: " << FormatFuseCapabilities(want);
}

// The caller must have filled entry->attr first, since the inode number is taken from it.
void FillEntryParam(fuse_entry_param* entry, double attr_timeout, double entry_timeout,
                    const FuseOptions& options) {
  entry->ino = entry->attr.st_ino;
  entry->generation = 1;
  entry->attr_timeout = KernelTimeout(attr_timeout);
  // A zero timeout keeps the kernel from reusing the name, so without default_permissions each
  // path lookup comes back to the client.
  entry->entry_timeout = options.default_permissions_ ? KernelTimeout(entry_timeout) : 0;
}

// Any timeout handed to the kernel should pass through here, or switching the tunable off would
// not reach it.
double KernelTimeout(double seconds) { return fuse_kernel_metadata_timeouts.Get() ? seconds : 0; }

void LatchNoopIoSetting(const std::vector<std::string>& command_line) {
  // The option parser takes long options whole ("--enable-noop-io=true" or
  // "--enable-noop-io true"), never abbreviated, and the command line is
  // its first source, so a value given there is the tunable's value now.
  const std::string option = std::string("--") + enable_noop_io.GetName();
  const bool on_command_line =
      std::any_of(command_line.begin(), command_line.end(), [&option](const std::string& arg) {
        // The "=" keeps longer option names that merely start with this one from matching.
        return arg == option || arg.starts_with(option + "=");
      });
  // Both conditions are needed: "--enable-noop-io=false" is on the command line but leaves the
  // tunable false, while a true value from another source lacks the option and only earns the
  // warning below.
  const bool enabled = on_command_line && enable_noop_io.Get();
  noop_io_latched.store(enabled, std::memory_order_relaxed);
  if (enabled) {
    LOG(WARNING) << "enable-noop-io is set: reads return zeros and writes are acknowledged "
                    "without storing any data";
  } else if (enable_noop_io.Get()) {
    LOG(WARNING) << "enable-noop-io is ignored: it takes effect only when given on the "
                    "command line";
  }
}

// Reads the latched copy, so changing the tunable later has no effect until LatchNoopIoSetting
// runs again. Relaxed order is enough because the flag publishes no other data.
bool IsNoopIoEnabled() { return noop_io_latched.load(std::memory_order_relaxed); }

}  // namespace velmora
