// The generated client stubs against the procedure tables of their services,
// written out here by hand: every method, in slot order, must reach the
// channel with its own name, the interface and procedure ids, the right data
// list and the right expected response size, with the caller's request and
// the caller's response stored in the control first.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "foundation/RESOLVER.pb.h"
#include "foundation/RESOLVERSERVICE.pb.h"
#include "foundation/RESOLVERSERVICE.stub.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "metadata/MRCMANAGEMENT.stub.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "monitoring/MetricsDataSink.stub.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "pbrpc/VERBS.pb.h"
#include "pbrpc/VERBS.stub.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRREGISTRY.stub.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "registry/TENANTSERVICE.pb.h"
#include "registry/TENANTSERVICE.stub.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.stub.h"
#include "registry/USERMGMT.pb.h"
#include "registry/USERMGMT.stub.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/support/recording_rpc_channel.h"

namespace velmora {
namespace {

// A recording channel that also keeps what only the stub's side can show:
// which request, response and data list objects a call was handed.  Counts
// its own destruction.
class StubCallRecorder : public RecordingRpcChannel {
 public:
  // Snapshot of one call, overwritten by the next. The pointers serve as identities to compare and
  // are not dereferenced, so it does not matter that some of them point at objects that end with
  // the call.
  struct Seen {
    const google::protobuf::Message* request = nullptr;
    const google::protobuf::Message* response_in_control = nullptr;
    const std::vector<BufferView>* data = nullptr;
    // Taken by value during the call, so the length of the list can be checked later without
    // touching the list itself.
    size_t data_size = 0;
  };

  // The counter is borrowed and must outlive the recorder, because the destructor writes through
  // it. With the default null nothing is counted, which is what the table tests use.
  explicit StubCallRecorder(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~StubCallRecorder() override {
    if (destroyed_ != nullptr) {
      ++*destroyed_;
    }
  }

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   google::protobuf::Message* request, const std::vector<BufferView>& data,
                   RpcControl* control, uint32_t estimated_response_size) override {
    // Recorded before the call is forwarded, so the response pointer is what the stub had put in
    // the control by the time it sent. Reading it afterwards would no longer prove that order.
    last_ = Seen{request, control->response(), &data, data.size()};
    // The base class keeps the wire-side facts (name, ids, sizes, data), which the tests read back
    // through calls().
    RecordingRpcChannel::SendRequest(method_name, interface_id, proc_id, request, data, control,
                                     estimated_response_size);
  }

  // Returns a reference to the single record, so a caller that holds on to it sees the values of a
  // later call after the next send.
  const Seen& last() const { return last_; }

 private:
  int* destroyed_;
  Seen last_;
};

// The virtual-table slot of a virtual member function: under the Itanium C++
// ABI its pointer holds 1 + the byte offset of the slot.  -1 when not virtual.
template <class MemberFunction>
std::ptrdiff_t VirtualSlot(MemberFunction function) {
  // Mirrors the two words of a member function pointer in this ABI. Only the first is used here;
  // the second is the adjustment of the this pointer and is there to make the sizes match.
  struct Representation {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adjustment;
  } representation;
  // Stops the build where member function pointers have another size, since the copy below would
  // then read the wrong bytes.
  static_assert(sizeof(MemberFunction) == sizeof(Representation));
  // Copying the bytes is the defined way to look inside the pointer; a cast between these
  // unrelated types would break the aliasing rules.
  std::memcpy(&representation, &function, sizeof(representation));
  // A non-virtual function is represented by its plain address, which is taken to be even. An odd
  // value therefore marks a table offset.
  if ((representation.ptr & 1) == 0) {
    return -1;
  }
  // With 8-byte pointers a stored 17 means byte offset 16, and 16 / 8 gives slot 2. A stored 1 is
  // offset 0 and gives slot 0.
  return (representation.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// Where a procedure's raw data goes: with the request, with the response,
// both or neither.
enum class DataFlow { kNone, kIn, kOut, kInOut };

// What one call of a stub method looked like from the channel.
struct CallShape {
  // Both flags compare addresses, not contents, so a stub that passed on an equal copy would leave
  // them false.
  bool request_is_callers = false;
  bool response_stored_first = false;
};

// What the test hands every method that takes data or an expected size.
struct CallerArguments {
  // One list object serves the whole table run, so its address identifies it when the channel
  // reports which list it was given.
  std::vector<BufferView> data;
  uint32_t expected_size = 0;
};

// One row of a service's table: the stub method and what it must send.
template <class Stub>
struct StubRow {
  using Invoker =
      std::function<CallShape(Stub&, StubCallRecorder&, const CallerArguments&)>;

  // `Extra` is what a method takes after the response: the data to send
  // and/or the expected size of the response's data.
  template <class Request, class Response, class... Extra>
  StubRow(void (Stub::*method)(RpcControl*, Request*, Response*, Extra...), const char* name,
          uint32_t proc, DataFlow flow)
      : slot(VirtualSlot(method)), method_name(name), proc_id(proc), data(flow) {
    // The lambda hides the request and response types behind one function signature, which lets
    // methods with different message types share a vector. Extra is deduced from the method's own
    // signature, so the arguments passed depend on the stub, while the table's data column only
    // says what to expect. A wrong column therefore shows up as a mismatch.
    invoke = [method](Stub& stub, StubCallRecorder& channel, const CallerArguments& args) {
      // Extra may be empty, one type or several. The pack expands to one Argument call per extra
      // parameter, in the order the method declares them, and to nothing for a method that takes
      // only control, request and response.
      return Call<Request, Response>(channel, [&](RpcControl* c, Request* q, Response* r) {
        (stub.*method)(c, q, r, Argument<Extra>(args)...);
      });
    };
  }

  template <class T>
  static T Argument(const CallerArguments& args) {
    // Chosen at compile time by the parameter type. The return type is T itself, so the list case
    // hands back a reference to args.data and not a copy, which the address comparison in
    // ExpectStubFollowsTable relies on.
    if constexpr (std::is_same_v<T, uint32_t>) {
      return args.expected_size;
    } else {
      // A stub method with any other kind of extra parameter fails to compile here instead of
      // being called with something unsuitable.
      static_assert(std::is_same_v<T, const std::vector<BufferView>&>);
      return args.data;
    }
  }

  template <class Request, class Response, class Body>
  static CallShape Call(StubCallRecorder& channel, Body body) {
    // Fresh objects for each call, so a pointer left over from an earlier method cannot pass for
    // this one's.
    RpcControl control;
    Request request;
    Response response;
    body(&control, &request, &response);
    // The comparison has to happen here, while the three locals are alive; after the return their
    // addresses mean nothing and could be reused by the next call.
    return CallShape{channel.last().request == &request,
                     channel.last().response_in_control == &response};
  }

  // Read from the method pointer, so it reflects the class as compiled and not the row's position.
  // A method that is not virtual has -1 here and cannot match the expected slot, which is at least
  // 3.
  std::ptrdiff_t slot;
  std::string method_name;
  uint32_t proc_id;
  DataFlow data;
  Invoker invoke;
};

// One line per method: "slot name interface/procedure data=<list> size=<n>",
// so that a mismatch shows both tables side by side.
std::string Line(std::ptrdiff_t slot, const std::string& name, uint32_t interface_id,
                 uint32_t proc_id, const std::string& data, uint32_t size) {
  return std::to_string(slot) + " " + name + " " + std::to_string(interface_id) + "/" +
         std::to_string(proc_id) + " data=" + data + " size=" + std::to_string(size);
}

// Calls every method of a stub over a recording channel, in the table's
// order, and compares what reached the channel with the table.  The table
// must also cover the service as the schema declares it.
template <class Stub>
void ExpectStubFollowsTable(const std::string& service_full_name, uint32_t interface_id,
                            const std::vector<StubRow<Stub>>& table) {
  // Looks in the pool of schemas linked into the binary. A service whose generated code was not
  // linked in gives null, just as a misspelt name does.
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service_full_name);
  // Fatal, because the next line dereferences the pointer. It returns from this helper only; the
  // calling test goes on.
  ASSERT_NE(service, nullptr) << service_full_name;
  // Not fatal, so the rows that are present are still compared. This is what makes a method added
  // to the schema without a row here fail the test.
  EXPECT_EQ(static_cast<size_t>(service->method_count()), table.size()) << service_full_name;

  auto owned = std::make_unique<StubCallRecorder>();
  // Taken before the move, since owned is null afterwards. The reference stays good as long as the
  // stub lives, because the stub then owns the channel.
  StubCallRecorder& channel = *owned;
  Stub stub(std::move(owned));
  EXPECT_EQ(stub.channel(), &channel);
  // In this ABI a virtual destructor takes two slots, which is the room in front of slot 2. The
  // service methods follow from slot 3, the base used for the expected lines below.
  EXPECT_EQ(VirtualSlot(&Stub::channel), 2);

  CallerArguments args;
  // Two buffers, so the caller's list is never empty and cannot be mistaken for the stub's empty
  // one.
  args.data.push_back(AllocateStandalone(16));
  args.data.push_back(AllocateStandalone(32));
  // Address of the empty list seen in the first call without data; null until there has been one.
  const std::vector<BufferView>* stub_data = nullptr;

  // Lines are gathered for the whole table and compared once at the end, so a failure such as two
  // swapped methods shows in context and not as a series of separate mismatches.
  std::vector<std::string> expected;
  std::vector<std::string> observed;
  for (size_t i = 0; i < table.size(); ++i) {
    const StubRow<Stub>& row = table[i];
    const bool data_in = row.data == DataFlow::kIn || row.data == DataFlow::kInOut;
    const bool data_out = row.data == DataFlow::kOut || row.data == DataFlow::kInOut;
    // A size of its own per method, so that a stub passing a neighbour's
    // argument would show.
    args.expected_size = 4096 + static_cast<uint32_t>(i);
    // The slot comes from the row's position, so rows must stand in declaration order and not in
    // order of procedure id. For StorageService the first row expects "3 StorageService::read
    // 30004/1 data=stub's empty size=4096" and the second "4 StorageService::write 30004/2
    // data=caller's size=0". A method that returns no raw data must announce 0.
    expected.push_back(Line(3 + static_cast<std::ptrdiff_t>(i), row.method_name, interface_id,
                            row.proc_id, data_in ? "caller's" : "stub's empty",
                            data_out ? args.expected_size : 0));

    const CallShape shape = row.invoke(stub, channel, args);
    EXPECT_TRUE(shape.request_is_callers) << row.method_name;
    EXPECT_TRUE(shape.response_stored_first) << row.method_name;
    // Refers to the channel's live record; it is read before the next row's call replaces it.
    const StubCallRecorder::Seen& seen = channel.last();
    std::string data = "other";
    // A copy of the caller's list has another address and two entries, so it matches neither
    // branch and stays "other". The same goes for an empty list at a different address than the
    // first one seen.
    if (seen.data == &args.data) {
      data = "caller's";
    } else if (seen.data_size == 0 && (stub_data == nullptr || seen.data == stub_data)) {
      // Every call without data shares the stub's one empty list.
      stub_data = seen.data;
      data = "stub's empty";
    }
    const RecordingRpcChannel::Call call = channel.calls().back();
    // Only the slot is taken from the row. Name, ids and size come from the channel, so the
    // comparison is between what was sent and what the table says.
    observed.push_back(Line(row.slot, call.method, call.interface_id, call.proc_id, data,
                            call.estimated_response_size));
  }
  // The loop looks at the latest call only; the total shows that no method sent more than once.
  EXPECT_EQ(channel.calls().size(), table.size());
  EXPECT_EQ(observed, expected) << service_full_name;
}


// Shortens the many rows without raw data, so the few that carry some stand out by their full
// name.
constexpr DataFlow kNone = DataFlow::kNone;

// Declaration order and procedure ids part ways here: resetFileForEcRebuild is the thirteenth row,
// so its slot is 15 while its id is 18, and notifyClose with id 14 comes after it. Sorting the
// rows by id would break the slot check.
TEST(ServiceStubs, StorageService) {
  using S = osd::StorageService;
  // The stub type is spelled out because it cannot be deduced from a braced list of rows.
  ExpectStubFollowsTable<S>("osd.StorageService", 30004,
                            {
                                {&S::read, "StorageService::read", 1, DataFlow::kOut},
                                {&S::write, "StorageService::write", 2, DataFlow::kIn},
                                {&S::truncate, "StorageService::truncate", 3, kNone},
                                {&S::deleteFile, "StorageService::deleteFile", 4, kNone},
                                {&S::getFileSize, "StorageService::getFileSize", 5, kNone},
                                {&S::setLock, "StorageService::setLock", 6, kNone},
                                {&S::checkLock, "StorageService::checkLock", 7, kNone},
                                {&S::unlock, "StorageService::unlock", 8, kNone},
                                {&S::resetFile, "StorageService::resetFile", 9, kNone},
                                {&S::syncFile, "StorageService::syncFile", 10, kNone},
                                {&S::getEcState, "StorageService::getEcState", 12, kNone},
                                {&S::commitEcState, "StorageService::commitEcState", 13, kNone},
                                {&S::resetFileForEcRebuild,
                                 "StorageService::resetFileForEcRebuild", 18, kNone},
                                {&S::updateEcObjectCommitId,
                                 "StorageService::updateEcObjectCommitId", 19, kNone},
                                {&S::notifyClose, "StorageService::notifyClose", 14, kNone},
                                {&S::inconsistentRead, "StorageService::inconsistentRead", 15,
                                 DataFlow::kOut},
                                {&S::getObjectVersions, "StorageService::getObjectVersions", 16,
                                 kNone},
                                {&S::freezeFile, "StorageService::freezeFile", 20, kNone},
                            });
}

// setXattrs has id 25 but is declared right after setXattr, which puts it in slot 15. No method of
// this service moves raw data, so a size of 0 is expected throughout.
TEST(ServiceStubs, PosixFileService) {
  using S = pbrpc::PosixFileService;
  ExpectStubFollowsTable<S>(
      "velmora.pbrpc.PosixFileService", 22001,
      {
          {&S::setAttr, "PosixFileService::setAttr", 1, kNone},
          {&S::getAttr, "PosixFileService::getAttr", 2, kNone},
          {&S::readlink, "PosixFileService::readlink", 3, kNone},
          {&S::mkdir, "PosixFileService::mkdir", 4, kNone},
          {&S::unlink, "PosixFileService::unlink", 5, kNone},
          {&S::rmdir, "PosixFileService::rmdir", 6, kNone},
          {&S::symlink, "PosixFileService::symlink", 7, kNone},
          {&S::rename, "PosixFileService::rename", 8, kNone},
          {&S::link, "PosixFileService::link", 9, kNone},
          {&S::createOrOpen, "PosixFileService::createOrOpen", 10, kNone},
          {&S::readdir, "PosixFileService::readdir", 11, kNone},
          {&S::setXattr, "PosixFileService::setXattr", 13, kNone},
          {&S::setXattrs, "PosixFileService::setXattrs", 25, kNone},
          {&S::getXattr, "PosixFileService::getXattr", 14, kNone},
          {&S::listXattr, "PosixFileService::listXattr", 15, kNone},
          {&S::removeXattr, "PosixFileService::removeXattr", 16, kNone},
          {&S::lookupEntry, "PosixFileService::lookupEntry", 17, kNone},
          {&S::forgetEntry, "PosixFileService::forgetEntry", 18, kNone},
          {&S::access, "PosixFileService::access", 19, kNone},
          {&S::setAcl, "PosixFileService::setAcl", 20, kNone},
          {&S::getAcl, "PosixFileService::getAcl", 23, kNone},
          {&S::queryVolume, "PosixFileService::queryVolume", 24, kNone},
          {&S::whoAmI, "PosixFileService::whoAmI", 26, kNone},
          {&S::createSpecialFile, "PosixFileService::createSpecialFile", 27, kNone},
      });
}

// Ids are sparse, so slot and id have no fixed distance: ftruncate is slot 3 with id 3,
// update_file_size slot 4 with id 22. The names are compared letter by letter, with their mixed
// spelling.
TEST(ServiceStubs, MRCService) {
  using S = pbrpc::MRCService;
  ExpectStubFollowsTable<S>(
      "velmora.pbrpc.MRCService", 20001,
      {
          {&S::ftruncate, "MRCService::ftruncate", 3, kNone},
          {&S::update_file_size, "MRCService::update_file_size", 22, kNone},
          {&S::get_or_create_segment, "MRCService::get_or_create_segment", 23, kNone},
          {&S::renew_multiple_credentials, "MRCService::renew_multiple_credentials", 27, kNone},
          {&S::getFileSizeAndTruncateEpoch, "MRCService::getFileSizeAndTruncateEpoch", 28, kNone},
          {&S::renew_multiple_external_urls, "MRCService::renew_multiple_external_urls", 29,
           kNone},
      });
}

// The mirror methods with ids 34 to 36 stand before id 27, and resetAccounting, id 17, is declared
// last and so sits in slot 28.
TEST(ServiceStubs, MrcManagement) {
  using S = mrc::MrcManagement;
  ExpectStubFollowsTable<S>(
      "velmora.mrc.MrcManagement", 23001,
      {
          {&S::createVolume, "MrcManagement::createVolume", 1, kNone},
          {&S::deleteVolume, "MrcManagement::deleteVolume", 2, kNone},
          {&S::addReplica, "MrcManagement::addReplica", 5, kNone},
          {&S::removeReplica, "MrcManagement::removeReplica", 6, kNone},
          {&S::getSuitableStorageDevice, "MrcManagement::getSuitableStorageDevice", 10, kNone},
          {&S::verifyPlacement, "MrcManagement::verifyPlacement", 11, kNone},
          {&S::triggerVolumeCheckpoint, "MrcManagement::triggerVolumeCheckpoint", 16, kNone},
          {&S::getAccounting, "MrcManagement::getAccounting", 18, kNone},
          {&S::replaceStripes, "MrcManagement::replaceStripes", 19, kNone},
          {&S::createSnapshot, "MrcManagement::createSnapshot", 20, kNone},
          {&S::deleteSnapshot, "MrcManagement::deleteSnapshot", 21, kNone},
          {&S::listSnapshots, "MrcManagement::listSnapshots", 23, kNone},
          {&S::getEffectiveVolumeConfiguration, "MrcManagement::getEffectiveVolumeConfiguration",
           24, kNone},
          {&S::createMirroredVolume, "MrcManagement::createMirroredVolume", 25, kNone},
          {&S::disconnectMirroredVolume, "MrcManagement::disconnectMirroredVolume", 26, kNone},
          {&S::unregisterVolumeMirror, "MrcManagement::unregisterVolumeMirror", 34, kNone},
          {&S::updateVolumeMirrorRegistration, "MrcManagement::updateVolumeMirrorRegistration",
           35, kNone},
          {&S::listVolumeMirrors, "MrcManagement::listVolumeMirrors", 36, kNone},
          {&S::forgetOrphanedFile, "MrcManagement::forgetOrphanedFile", 27, kNone},
          {&S::setVolumeMode, "MrcManagement::setVolumeMode", 28, kNone},
          {&S::getVolumeMode, "MrcManagement::getVolumeMode", 29, kNone},
          {&S::streamAccounting, "MrcManagement::streamAccounting", 30, kNone},
          {&S::getFileMetadataDump, "MrcManagement::getFileMetadataDump", 31, kNone},
          {&S::resolveFilePath, "MrcManagement::resolveFilePath", 32, kNone},
          {&S::updateSnapshot, "MrcManagement::updateSnapshot", 33, kNone},
          {&S::resetAccounting, "MrcManagement::resetAccounting", 17, kNone},
      });
}

// Some method names also occur in MrcManagement with other ids, for example
// getEffectiveVolumeConfiguration, 12 here and 24 there. The service prefix and the interface id
// keep them apart.
TEST(ServiceStubs, VolumeRegistry) {
  using S = dir::VolumeRegistry;
  ExpectStubFollowsTable<S>(
      "velmora.dir.VolumeRegistry", 14001,
      {
          {&S::createVolume, "VolumeRegistry::createVolume", 1, kNone},
          {&S::deleteVolume, "VolumeRegistry::deleteVolume", 2, kNone},
          {&S::eraseVolume, "VolumeRegistry::eraseVolume", 23, kNone},
          {&S::cancelVolumeErasure, "VolumeRegistry::cancelVolumeErasure", 26, kNone},
          {&S::getVolumes, "VolumeRegistry::getVolumes", 3, kNone},
          {&S::updateReplicaSet, "VolumeRegistry::updateReplicaSet", 4, kNone},
          {&S::setPreferredPrimaryReplica, "VolumeRegistry::setPreferredPrimaryReplica", 22,
           kNone},
          {&S::resolveVolumeName, "VolumeRegistry::resolveVolumeName", 5, kNone},
          {&S::renameVolume, "VolumeRegistry::renameVolume", 6, kNone},
          {&S::getEffectiveVolumeConfiguration, "VolumeRegistry::getEffectiveVolumeConfiguration",
           12, kNone},
          {&S::configureVolume, "VolumeRegistry::configureVolume", 13, kNone},
          {&S::checkVolumeReplicas, "VolumeRegistry::checkVolumeReplicas", 9, kNone},
          {&S::getVolumeCount, "VolumeRegistry::getVolumeCount", 10, kNone},
          {&S::statVolume, "VolumeRegistry::statVolume", 14, kNone},
          {&S::resetTombstones, "VolumeRegistry::resetTombstones", 15, kNone},
          {&S::getVolumeTenant, "VolumeRegistry::getVolumeTenant", 16, kNone},
          {&S::getVolumeList, "VolumeRegistry::getVolumeList", 17, kNone},
          {&S::getVolumeMappingInfos, "VolumeRegistry::getVolumeMappingInfos", 18, kNone},
          {&S::handleMirroredVolumeDisconnect, "VolumeRegistry::handleMirroredVolumeDisconnect",
           19, kNone},
          {&S::setMirroredVolumeSource, "VolumeRegistry::setMirroredVolumeSource", 24, kNone},
          {&S::updateAsyncReplicationState, "VolumeRegistry::updateAsyncReplicationState", 20,
           kNone},
          {&S::streamVolumeInfo, "VolumeRegistry::streamVolumeInfo", 21, kNone},
          {&S::streamVolumeMappings, "VolumeRegistry::streamVolumeMappings", 27, kNone},
          {&S::terminateStreamVolumeMappings, "VolumeRegistry::terminateStreamVolumeMappings", 28,
           kNone},
      });
}

// Ids run from 1 to 13 without a gap in declaration order, so here the slot is the id plus 2;
// whoAmI, id 13, is in slot 15.
TEST(ServiceStubs, UserManagement) {
  using S = dir::UserManagement;
  ExpectStubFollowsTable<S>(
      "velmora.dir.UserManagement", 41001,
      {
          {&S::authenticate, "UserManagement::authenticate", 1, kNone},
          {&S::testConfigurationWithUser, "UserManagement::testConfigurationWithUser", 2, kNone},
          {&S::createUser, "UserManagement::createUser", 3, kNone},
          {&S::updateUser, "UserManagement::updateUser", 4, kNone},
          {&S::deleteUser, "UserManagement::deleteUser", 5, kNone},
          {&S::getUsers, "UserManagement::getUsers", 6, kNone},
          {&S::isUserManagementConfigured, "UserManagement::isUserManagementConfigured", 7,
           kNone},
          {&S::createAccessKeyCredentials, "UserManagement::createAccessKeyCredentials", 8,
           kNone},
          {&S::deleteAccessKeyCredentials, "UserManagement::deleteAccessKeyCredentials", 9,
           kNone},
          {&S::getMyRoles, "UserManagement::getMyRoles", 10, kNone},
          {&S::streamUserConfigurations, "UserManagement::streamUserConfigurations", 11, kNone},
          {&S::importAccessKeyCredentials, "UserManagement::importAccessKeyCredentials", 12,
           kNone},
          {&S::whoAmI, "UserManagement::whoAmI", 13, kNone},
      });
}

// Later ids are placed beside related methods: deleteService, id 19, is in slot 4 and
// deregisterService, id 29, in slot 6.
TEST(ServiceStubs, DirectoryServiceRegistry) {
  using S = dir::DirectoryServiceRegistry;
  ExpectStubFollowsTable<S>(
      "velmora.dir.DirectoryServiceRegistry", 13001,
      {
          {&S::setupService, "DirectoryServiceRegistry::setupService", 1, kNone},
          {&S::deleteService, "DirectoryServiceRegistry::deleteService", 19, kNone},
          {&S::registerService, "DirectoryServiceRegistry::registerService", 2, kNone},
          {&S::deregisterService, "DirectoryServiceRegistry::deregisterService", 29, kNone},
          {&S::getServices, "DirectoryServiceRegistry::getServices", 3, kNone},
          {&S::registerLocation, "DirectoryServiceRegistry::registerLocation", 11, kNone},
          {&S::deregisterLocation, "DirectoryServiceRegistry::deregisterLocation", 17, kNone},
          {&S::deregisterAllLocations, "DirectoryServiceRegistry::deregisterAllLocations", 18,
           kNone},
          {&S::getStorageDevices, "DirectoryServiceRegistry::getStorageDevices", 13, kNone},
          {&S::updateDevice, "DirectoryServiceRegistry::updateDevice", 14, kNone},
          {&S::listDevices, "DirectoryServiceRegistry::listDevices", 15, kNone},
          {&S::assignDeviceId, "DirectoryServiceRegistry::assignDeviceId", 16, kNone},
          {&S::getDeviceStats, "DirectoryServiceRegistry::getDeviceStats", 20, kNone},
          {&S::getAuditLog, "DirectoryServiceRegistry::getAuditLog", 21, kNone},
          {&S::resetAuditDatabase, "DirectoryServiceRegistry::resetAuditDatabase", 22, kNone},
          {&S::getLatestEvent, "DirectoryServiceRegistry::getLatestEvent", 23, kNone},
          {&S::streamDeviceState, "DirectoryServiceRegistry::streamDeviceState", 24, kNone},
          {&S::getDeviceMountStates, "DirectoryServiceRegistry::getDeviceMountStates", 25,
           kNone},
          {&S::getDeviceTags, "DirectoryServiceRegistry::getDeviceTags", 27, kNone},
          {&S::streamDevicesForPlacement, "DirectoryServiceRegistry::streamDevicesForPlacement",
           28, kNone},
      });
}

// The ids begin at 2, so deleteTenant has slot 3 and the slot is the id plus 1 down to
// streamTenantEvents.
TEST(ServiceStubs, TenantService) {
  using S = registry::TenantService;
  ExpectStubFollowsTable<S>("velmora.registry.TenantService", 80001,
                            {
                                {&S::deleteTenant, "TenantService::deleteTenant", 2, kNone},
                                {&S::getTenants, "TenantService::getTenants", 3, kNone},
                                {&S::resolveTenantName, "TenantService::resolveTenantName", 4,
                                 kNone},
                                {&S::setTenant, "TenantService::setTenant", 5, kNone},
                                {&S::streamTenantEvents, "TenantService::streamTenantEvents", 6,
                                 kNone},
                            });
}

// Without the reference to the descriptor table the linker may drop that object file, and the
// lookup by service name would then find nothing. The volatile pointer keeps the compiler from
// removing the otherwise unused reference.
TEST(ServiceStubs, TargetResolver) {
  // The schema declares no message, so nothing else pulls its descriptor
  // into this binary.
  const void* volatile keep = &descriptor_table_foundation_2fRESOLVERSERVICE_2eproto;
  (void)keep;
  using S = resolver::TargetResolver;
  ExpectStubFollowsTable<S>(
      "velmora.resolver.TargetResolver", 12001,
      {
          {&S::resolveTarget, "TargetResolver::resolveTarget", 1, kNone},
          {&S::resolveTargetBatch, "TargetResolver::resolveTargetBatch", 2, kNone},
      });
}

// With one method each, these tables still check the fixed slots: channel at 2 and the only
// procedure at 3.
TEST(ServiceStubs, SingleProcedureServices) {
  ExpectStubFollowsTable<dir::TimeSource>(
      "velmora.dir.TimeSource", 11001,
      {{&dir::TimeSource::getGlobalTime, "TimeSource::getGlobalTime", 1, kNone}});
  ExpectStubFollowsTable<metrics::MetricsDataSinkService>(
      "velmora.metrics.MetricsDataSinkService", 51001,
      {{&metrics::MetricsDataSinkService::push, "MetricsDataSinkService::push", 1, kNone}});
  ExpectStubFollowsTable<pbrpc::VerbsService>(
      "velmora.pbrpc.VerbsService", 2,
      {{&pbrpc::VerbsService::connectQueuePair, "VerbsService::connectQueuePair", 1, kNone}});
}

// The test cluster's echo service sends data both ways in one procedure.
TEST(ServiceStubs, EchoService) {
  using S = echotest::EchoService;
  // echo takes both the list and the expected size, so it is the one row that runs both branches
  // of Argument. Its line is expected to read "3 EchoService::echo 99001/1 data=caller's
  // size=4096".
  ExpectStubFollowsTable<S>("velmora.echotest.EchoService", 99001,
                            {
                                {&S::echo, "EchoService::echo", 1, DataFlow::kInOut},
                                {&S::echoMessage, "EchoService::echoMessage", 2, kNone},
                            });
}

// A call completes through the control: the reply lands in the caller's
// response and the reply's data in the control, and the data a caller sends
// is shared, not copied.
TEST(ServiceStubs, CallsCompleteThroughTheControl) {
  auto owned = std::make_unique<RecordingRpcChannel>();
  RecordingRpcChannel& channel = *owned;
  osd::StorageService stub(std::move(owned));

  osd::StorageServiceResponse reply;
  // Called for its side effect: it marks the empty sub-message as present, which is what
  // has_read_response() checks after the call.
  reply.mutable_read_response();
  reply.mutable_file_size_update()->set_size_in_bytes(8192);
  // Five bytes without a terminating zero, so the comparison further down builds its string with
  // an explicit length.
  BufferView reply_data = AllocateStandalone(5);
  std::memcpy(reply_data.get(), "bytes", 5);
  // The reply has to be in place before the stub is called, as the call completes with it.
  channel.RespondWith(reply, reply_data);

  osd::StorageServiceRequest request;
  request.set_storage_file_id("file#0,1");
  osd::StorageServiceResponse response;
  RpcControl control;
  stub.read(&control, &request, &response, 5);
  // The response and the control's data are read only after the wait, when the call has completed.
  control.Wait();
  EXPECT_TRUE(response.has_read_response());
  EXPECT_EQ(response.file_size_update().size_in_bytes(), 8192u);
  // Fatal, because the next check reads five bytes from the buffer and a shorter one would be
  // overrun.
  ASSERT_EQ(control.data().size(), 5u);
  EXPECT_EQ(std::string(control.data().get(), 5), "bytes");

  std::vector<BufferView> data{AllocateStandalone(3)};
  // A control of its own for the second call, so no state of the finished read is carried over.
  RpcControl write_control;
  stub.write(&write_control, &request, &response, data);
  write_control.Wait();
  // A copy of the recorded calls, in sending order: index 0 is the read and index 1 the write.
  const auto calls = channel.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The request is not changed after it was sent, so serializing it again gives the bytes the
  // first call should have carried.
  EXPECT_EQ(calls[0].request_bytes, request.SerializeAsString());
  ASSERT_EQ(calls[1].data.size(), 1u);
  // Equal addresses mean the same memory; a copy with the same contents would fail here.
  EXPECT_EQ(calls[1].data[0].get(), data[0].get());
}

// A caller that takes every reply through its callback passes no response;
// the stub stores the null and still sends.
TEST(ServiceStubs, NullResponseStillSends) {
  auto owned = std::make_unique<StubCallRecorder>();
  StubCallRecorder& channel = *owned;
  dir::VolumeRegistry stub(std::move(owned));
  dir::StreamVolumeMappingsRequest request;
  RpcControl control;
  // The procedure in question streams its replies, which is the case where a caller has no single
  // response object to offer.
  stub.streamVolumeMappings(&control, &request, nullptr);
  EXPECT_EQ(control.response(), nullptr);
  ASSERT_EQ(channel.calls().size(), 1u);
  // The id shows that the right method was sent, as the neighbouring streaming methods have 21 and
  // 28.
  EXPECT_EQ(channel.calls()[0].proc_id, 27u);
}

// Empty fixture; it exists so that the test below is instantiated once per stub type, with the
// type available as TypeParam.
template <class Stub>
class StubOwnership : public testing::Test {};

using AllStubs = testing::Types<osd::StorageService, pbrpc::PosixFileService, pbrpc::MRCService,
                                mrc::MrcManagement, dir::VolumeRegistry, dir::UserManagement,
                                dir::DirectoryServiceRegistry, registry::TenantService,
                                resolver::TargetResolver, dir::TimeSource,
                                metrics::MetricsDataSinkService, pbrpc::VerbsService,
                                echotest::EchoService>;
// Must stand before the TYPED_TEST that uses the fixture. The list names the same stubs as the
// tables above, so a new stub needs an entry here as well as a table.
TYPED_TEST_SUITE(StubOwnership, AllStubs);

TYPED_TEST(StubOwnership, DestroyingAStubDeletesItsChannelOnceAndANullChannelNever) {
  // Declared outside the inner block, so it outlives the channel whose destructor increments it.
  int destroyed = 0;
  {
    auto channel = std::make_unique<StubCallRecorder>(&destroyed);
    // Kept for the comparison, because the unique_ptr is null once it has been moved into the
    // stub.
    RpcChannel* raw = channel.get();
    TypeParam stub(std::move(channel));
    EXPECT_EQ(stub.channel(), raw);
    // Still zero after construction: the stub has taken the channel over and not replaced or
    // dropped it.
    EXPECT_EQ(destroyed, 0);
  }
  // The stub went out of scope at the brace above. 0 would mean the channel leaked.
  EXPECT_EQ(destroyed, 1);
  // Its destructor runs at the end of the test and has to cope with having no channel.
  TypeParam without_channel(nullptr);
  EXPECT_EQ(without_channel.channel(), nullptr);
}

}  // namespace
}  // namespace velmora
