#pragma once

// The path adapter's test fixture: the low-level adapter fixture's cluster
// (the registry's volume list, the metadata double with the volumes
// "alpha" and "beta", the test channels and the options), with a path
// adapter over those channels instead of an inode adapter.

#include <memory>
#include <string>
#include <vector>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "posix/lowlevel_adapter_test_support.h"
#include "tests/cluster/metadata_service.h"

namespace velmora {
namespace highlevel_adapter_testing {

using lowlevel_adapter_testing::kAlpha;
using lowlevel_adapter_testing::kBeta;
using lowlevel_adapter_testing::kClient;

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
