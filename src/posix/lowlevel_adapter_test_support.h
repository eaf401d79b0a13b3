#pragma once

// The low-level adapter's test fixture: the registry's volume list on one
// server, the metadata double with the volumes "alpha" and "beta", and an
// adapter over the test channels with recording kernel-cache callbacks,
// called as the mount program's handlers call it.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/global_buffer_pool.h"
#include "net/hostname.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scoped_tunable.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"
#include "volume/posix_test_context.h"

namespace velmora {
namespace lowlevel_adapter_testing {

using testcluster::MetadataServiceTarget;
using testcluster::MetadataVolume;
using testing_support::PlainFileClusterSettings;
using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;
using testing_support::ScopedTunable;

inline constexpr char kAlpha[] = "0c3d9a52-0000-4000-8000-0000000000a1";
inline constexpr char kBeta[] = "0c3d9a52-0000-4000-8000-0000000000b2";
inline constexpr int32_t kClient = 20;

inline void UseLocalhostAsHostname() {
  static std::once_flag once;
  std::call_once(once, [] {
    Logging::Get()->InitIfUninitialized(kLogLevel_ERROR);
    SetLocalHostnameOverride("localhost");
  });
}

struct LookupReply {
  int result = 0;
  struct stat st {};
  int attr_timeout = -1;
  int entry_timeout = -1;
  std::string volume;
};

struct AttrReply {
  int result = 0;
  struct stat st {};
  int attr_timeout = -1;
  bool keep = true;
};

// The registry's volume list on one server, the metadata double with the
// volumes "alpha" and "beta", and an adapter over the test channels with
// recording kernel-cache callbacks.
class LowlevelAdapterTestBase : public testing::Test {
 protected:
  LowlevelAdapterTestBase() : files_(PlainFileClusterSettings{.volume_uuid = kAlpha}) {
    UseLocalhostAsHostname();
    metadata().RenameVolume(kAlpha, "alpha");
    metadata().AddVolume(MetadataVolume{.uuid = kBeta, .name = "beta"});
    channels().Add(MetadataServiceTarget(kBeta), metadata().endpoint());
    metadata().AttachRegistry(&volumes_);
    channels().Add("registry-client:", registry_server_.endpoint());
    channels().Add("registry:", registry_server_.endpoint());
    options_.uuid = "client-uuid-84";
    options_.mountpoint = "/mnt/velmora-84";
    options_.no_timesync = true;
    options_.no_metric_pushes = true;
    options_.no_statuspage_server = true;
  }
  ~LowlevelAdapterTestBase() override { StopAdapter(); }

  // `volume` empty: a multi-volume mount.
  void StartAdapter(const std::string& volume, bool multi_tenant = false) {
    StopAdapter();
    options_.volume = volume;
    adapter_ = std::make_unique<LowlevelAdapter>(&options_, kClient, multi_tenant, nullptr, nullptr,
                                                 channels().factory());
    adapter_->SetInvalidateInodeCallback([this](uint64_t ino) {
      std::lock_guard lock(recorded_mutex_);
      invalidated_inodes_.push_back(ino);
    });
    adapter_->SetInvalidateEntryCallback([this](uint64_t parent, const std::string& name) {
      std::lock_guard lock(recorded_mutex_);
      invalidated_entries_.emplace_back(parent, name);
    });
    adapter_->Start();
  }

  void StopAdapter() {
    if (adapter_ == nullptr) return;
    adapter_->Shutdown();
    adapter_.reset();
  }

  LookupReply Lookup(uint64_t parent, const std::string& name) {
    LookupReply reply;
    reply.result = adapter_->lookup("", parent, name.c_str(), &reply.st, &reply.volume,
                                    &reply.attr_timeout, &reply.entry_timeout);
    return reply;
  }
  AttrReply GetAttr(uint64_t ino) {
    AttrReply reply;
    reply.result = adapter_->getattr("", ino, &reply.st, &reply.attr_timeout, &reply.keep);
    return reply;
  }
  std::shared_ptr<InodeOperations> Operations(const std::string& name, bool open = true) {
    std::string tenant;
    bool opened = false;
    return adapter_->client()->GetInodeOperations(name, false, open, 0, &tenant, &opened);
  }
  // The kernel's number of a file of the volume of a single-volume mount,
  // numbered from the mount's root.
  uint64_t Kernel(int64_t file_id) {
    MultiVolumeAddressTranslator* translator = adapter_->client()->volume_translator();
    const global_ino_t root(translator->TranslateInodeFromFuse(1));
    return translator->TranslateInodeToFuse(
        translator->GetGlobalAddressInSamePartition(root, file_id_t(file_id)).Get());
  }
  // The kernel's number of a file of `volume` in a multi-volume mount.
  uint64_t Kernel(const std::string& volume, int64_t file_id) {
    MultiVolumeAddressTranslator* translator = adapter_->client()->volume_translator();
    return translator->TranslateInodeToFuse(
        translator->GetGlobalAddress(volume, 0, file_id_t(file_id)).Get());
  }

  testcluster::MetadataService& metadata() { return files_.metadata(); }
  testcluster::TestChannel& channels() { return files_.channels(); }

  ScopedTunable callback_threads_{"threads.async_rpc_callback", "2"};
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer registry_server_;
  testcluster::VolumeRegistryService volumes_{&registry_server_};
  testcluster::DirectoryServiceRegistryService services_{&registry_server_};
  testing_support::PlainFileCluster files_;
  FuseOptions options_;
  PosixTestContext root_{0, 0};
  ScopedCurrentContext caller_{&root_};
  std::mutex recorded_mutex_;
  std::vector<uint64_t> invalidated_inodes_;
  std::vector<std::pair<uint64_t, std::string>> invalidated_entries_;
  std::unique_ptr<LowlevelAdapter> adapter_;
};

}  // namespace lowlevel_adapter_testing
}  // namespace velmora
