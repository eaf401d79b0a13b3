#pragma once

// The low-level adapter's test fixture: the registry's volume list on one
// server, the metadata double with the volumes "alpha" and "beta", and an
// adapter over the test channels with recording kernel-cache callbacks,
// called as the mount program's handlers call it.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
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

// A lock call of the adapter under test: (cmd, request, owner) -> answer.
using LockCall = std::function<int(int cmd, struct flock* request, uint64_t owner)>;

// Owner 7 takes a write lock of the whole file (flock's form: length -1).
// Owner 7's own F_GETLK then finds no conflict and leaves the other fields
// alone; owner 8's finds owner 7's lock, to the end as length 0.  Returns
// the lock owner 8 found.
inline struct flock ExpectOwnerSevensWholeFileLock(const LockCall& lock) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = -1;
  EXPECT_EQ(lock(F_SETLK, &whole, 7), 0);
  struct flock own {};
  own.l_type = F_WRLCK;
  own.l_start = 10;
  own.l_len = 5;
  own.l_pid = 1234;
  EXPECT_EQ(lock(F_GETLK, &own, 7), 0);
  EXPECT_EQ(own.l_type, F_UNLCK);
  EXPECT_EQ(own.l_start, 10);
  EXPECT_EQ(own.l_len, 5);
  EXPECT_EQ(own.l_pid, 1234);
  struct flock other {};
  other.l_type = F_RDLCK;
  other.l_start = 100;
  other.l_len = 1;
  EXPECT_EQ(lock(F_GETLK, &other, 8), 0);
  EXPECT_EQ(other.l_type, F_WRLCK);
  EXPECT_EQ(other.l_start, 0);
  EXPECT_EQ(other.l_len, 0);
  EXPECT_EQ(other.l_pid, 7);
  return other;
}

}  // namespace lowlevel_adapter_testing
}  // namespace velmora
