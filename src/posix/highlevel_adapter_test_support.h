#pragma once

// The path adapter's test fixture: the low-level adapter fixture's cluster
// (the registry's volume list, the metadata double with the volumes
// "alpha" and "beta", the test channels and the options), with a path
// adapter over those channels instead of an inode adapter.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/lowlevel_adapter_test_support.h"
#include "tests/cluster/metadata_service.h"

namespace velmora {
namespace highlevel_adapter_testing {

using lowlevel_adapter_testing::kAlpha;
using lowlevel_adapter_testing::kBeta;
using lowlevel_adapter_testing::kClient;

// A FileHandle that does nothing and answers zeros, for the calls on a
// handle whose failures the cluster cannot be made to produce: a test
// derives from it and overrides what it needs.
class StubFileHandle : public FileHandle {
 public:
  int Read(ReadResultView*, const Range&, const FileIO::IoCallback&, BlockMarkerView*) override { return 0; }
  int Write(const char*, const Range&, bool, bool, const FileIO::IoCallback&) override { return 0; }
  void Merge(const Range&, int64_t) override {}
  void Sync(bool) override {}
  void Flush() override {}
  void Truncate(int64_t, bool) override {}
  void Fallocate(bool, int64_t, int64_t, const FileIO::IoCallback&) override {}
  std::unique_ptr<osd::Lock> SetPosixLock(uint64_t, int64_t, int64_t, bool, bool) override { return nullptr; }
  std::unique_ptr<osd::Lock> CheckLock(uint64_t, int64_t, int64_t, bool) override { return nullptr; }
  void ReleaseLock(uint64_t, int64_t, int64_t, bool) override {}
  std::unique_ptr<osd::Lock> ShareModeLock(uint64_t, bool, bool, bool, bool) override { return nullptr; }
  std::unique_ptr<osd::Lock> CheckShareModeDeletion(uint64_t) override { return nullptr; }
  void ReleaseAllLocksOfOwner(uint64_t) override {}
  std::string GetGlobalOwnerId(uint64_t) override { return {}; }
  void CloseAndDelete(std::string*) override { delete this; }
  std::string GetVolumeUuid() override { return "volume"; }
  int64_t GetFileId() override { return 42; }
  std::string GetGlobalFileId() override { return "volume:42"; }
  FileHandle* DuplicateFileHandle() override { return nullptr; }
  void CatchUp(int64_t, const std::vector<int32_t>&) override {}
  void GetRebuildState(int64_t, jni::EcRebuildState*) override {}
  void RebuildObject(int64_t, int64_t, const std::vector<int32_t>&) override {}
  void RebuildStripes(int64_t, const std::vector<int32_t>&) override {}
  int ConvertEcEncryption(int64_t) override { return 0; }
  void CheckConsistencyAndRepair(int64_t) override {}
  bool GetClientXattr(const std::string&, std::string*) override { return false; }
  int GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*, int32_t) override { return 0; }
  int64_t GetObjectSize() override { return 0; }
  int GetNumberOfStripes() override { return 0; }
  void GetFileSize(pbrpc::OSDWriteResponse*) override {}
  int64_t ValidateFileSize() override { return 0; }
  void DisableOpenModeChecks() override {}
  void Close() override {}
};

// A handle whose lock release and close fail with something the cluster
// never throws.  Its CloseAndDelete deletes it and then throws, as the file
// layer's does; `*destroyed` counts the deletes.
class FailingCloseHandle : public StubFileHandle {
 public:
  explicit FailingCloseHandle(int* destroyed) : destroyed_(destroyed) {}
  ~FailingCloseHandle() override { ++*destroyed_; }
  void CloseAndDelete(std::string*) override {
    delete this;
    throw std::runtime_error("close failed");
  }
  void ReleaseAllLocksOfOwner(uint64_t) override { throw std::runtime_error("lock release failed"); }

 private:
  int* const destroyed_;
};

// A path adapter that is made with the cluster fixture's options for the
// volume "alpha" and never started: no cluster, no channels, no client
// threads.  For the death tests of the calls' preconditions, which fail
// before a call touches anything: with the process on one thread their
// children fork instead of re-executing the binary, which started a
// cluster again up to each statement.
class UnstartedHighlevelAdapterTest : public testing::Test {
 protected:
  UnstartedHighlevelAdapterTest() {
    options_.uuid = "client-uuid-84";
    options_.mountpoint = "/mnt/velmora-84";
    options_.no_timesync = true;
    options_.no_metric_pushes = true;
    options_.no_statuspage_server = true;
    options_.volume = "alpha";
    highlevel_ = std::make_unique<HighlevelAdapter>("test_highlevel_adapter", &options_, kClient, nullptr,
                                                    nullptr, nullptr);
  }
  ~UnstartedHighlevelAdapterTest() override { highlevel_->Shutdown(); }

  FuseOptions options_;
  std::unique_ptr<HighlevelAdapter> highlevel_;
};

class HighlevelAdapterTestBase : public lowlevel_adapter_testing::LowlevelAdapterTestBase {
 protected:
  ~HighlevelAdapterTestBase() override { StopHighlevel(); }

  // `volume` empty: a multi-volume mount (of `volume_path`, when set).
  void StartHighlevel(const std::string& volume, bool prefetch_root_listing = true,
                      int32_t service_type = kClient) {
    MakeHighlevel(volume, service_type);
    highlevel_->Start(prefetch_root_listing);
  }
  void MakeHighlevel(const std::string& volume, int32_t service_type = kClient) {
    StopHighlevel();
    options_.volume = volume;
    highlevel_ = std::make_unique<HighlevelAdapter>("test_highlevel_adapter", &options_, service_type,
                                                    nullptr, nullptr, channels().factory());
  }
  void StopHighlevel() {
    if (highlevel_ == nullptr) return;
    highlevel_->Shutdown();
    highlevel_.reset();
  }

  std::vector<pbrpc::SetAttrRequest> SetAttrs() {
    return metadata().LastRequests<pbrpc::SetAttrRequest>(testcluster::MetadataProc::kPosixInterfaceId,
                                                          testcluster::MetadataProc::kSetAttr);
  }
  size_t Calls(uint32_t proc) {
    return metadata().call_count(testcluster::MetadataProc::kPosixInterfaceId, proc);
  }

  std::unique_ptr<HighlevelAdapter> highlevel_;
};

}  // namespace highlevel_adapter_testing
}  // namespace velmora
