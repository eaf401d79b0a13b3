// Lock records and the erasure-coding state messages: the namespace default
// an application's unlock relies on, the records each kind of lock sends,
// presence in the erasure-coding state, and the small procedure messages.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "data/STORAGESERVICE.pb.h"
#include "interface/metadata/wire_cases.h"
#include "tests/support/wire_bytes.h"

namespace osd {
namespace {

using google::protobuf::Message;
using velmora::schema_tests::Serialized;
using velmora::testing_support::Bytes;
using velmora::testing_support::Hex;

// Length -1 (up to the end of the file) as a ten-byte varint, behind tag 3.
const std::string kWholeFileLength =
    Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// An absent namespace reads as POSIX and stays absent through a round trip;
// POSIX sent explicitly is 0 on the wire and stays present.  Unlike most
// enums of the protocol this one starts at 0, so 0 is a declared value.
TEST(LockTest, NamespaceDefaultsToPosixAndKeepsPresence) {
  struct Row {
    const char* what;
    std::string wire;
    bool present;
    Lock::LockNamespace value;
  };
  const std::vector<Row> rows = {
      {"absent", Bytes({0x12, 0x01, 'o'}), false, Lock::POSIX},
      {"POSIX sent", Bytes({0x12, 0x01, 'o', 0x30, 0x00}), true, Lock::POSIX},
      {"IMPLICIT", Bytes({0x12, 0x01, 'o', 0x30, 0x01}), true, Lock::IMPLICIT},
      {"SHARE_MODE", Bytes({0x12, 0x01, 'o', 0x30, 0x02}), true, Lock::SHARE_MODE},
      {"EC_LEASE", Bytes({0x12, 0x01, 'o', 0x30, 0x03}), true, Lock::EC_LEASE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Lock lock;
    ASSERT_TRUE(lock.ParseFromString(row.wire));
    EXPECT_EQ(lock.has_lock_namespace(), row.present);
    EXPECT_EQ(lock.lock_namespace(), row.value);
    EXPECT_EQ(Hex(Serialized(lock)), Hex(row.wire));
  }

  // Clearing goes back to the default, not to whatever was set.
  Lock lock;
  lock.set_lock_namespace(Lock::EC_LEASE);
  lock.clear_lock_namespace();
  EXPECT_EQ(lock.lock_namespace(), Lock::POSIX);
  EXPECT_EQ(Serialized(lock), "");
  EXPECT_EQ(Lock::default_instance().lock_namespace(), Lock::POSIX);
}

// The records the client sends for each kind of lock, with the fields of the
// use and nothing else.  Zero and false values it sends travel explicitly.
TEST(LockTest, RecordsOfEachUse) {
  struct Row {
    const char* use;
    std::function<void(Lock*)> fill;
    std::string wire;
  };
  const std::string owner = Bytes({0x12, 0x06, 'c', '/', '9', ':', '4', '2'});
  const std::vector<Row> rows = {
      {"application write lock of length 0, sent as -1",
       [](Lock* lock) {
         lock->set_owner_id("c/9:42");
         lock->set_length(-1);
         lock->set_offset(10);
         lock->set_exclusive(true);
         lock->set_lock_namespace(Lock::POSIX);
         lock->set_shared_access(false);
         lock->set_prevent_deletion(false);
         lock->set_request_write(false);
       },
       owner + kWholeFileLength +
           Bytes({0x20, 0x0A, 0x28, 0x01, 0x30, 0x00, 0x38, 0x00, 0x40, 0x00, 0x50, 0x00})},
      {"application unlock, namespace left to the default",
       [](Lock* lock) {
         lock->set_owner_id("c/9:42");
         lock->set_length(5);
         lock->set_offset(10);
         lock->set_exclusive(false);
       },
       owner + Bytes({0x18, 0x05, 0x20, 0x0A, 0x28, 0x00})},
      {"share-mode test before a deletion",
       [](Lock* lock) {
         lock->set_owner_id("c/9:42");
         lock->set_length(-1);
         lock->set_offset(0);
         lock->set_exclusive(false);
         lock->set_lock_namespace(Lock::SHARE_MODE);
         lock->set_shared_access(true);
         lock->set_prevent_deletion(false);
         lock->set_request_deletion(true);
       },
       owner + kWholeFileLength +
           Bytes({0x20, 0x00, 0x28, 0x00, 0x30, 0x02, 0x38, 0x01, 0x40, 0x00, 0x48, 0x01})},
      {"lease renewal, no exclusive and no share-mode flags",
       [](Lock* lock) {
         lock->set_owner_id("c/9:42");
         lock->set_length(-1);
         lock->set_offset(0);
         lock->set_lock_namespace(Lock::EC_LEASE);
       },
       owner + kWholeFileLength + Bytes({0x20, 0x00, 0x30, 0x03})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.use);
    Lock lock;
    row.fill(&lock);
    EXPECT_EQ(Hex(Serialized(lock)), Hex(row.wire));
    Lock read;
    ASSERT_TRUE(read.ParseFromString(row.wire));
    EXPECT_EQ(Hex(Serialized(read)), Hex(row.wire));
  }
}

// Answers of the lock procedures: several locks in order, an absent timeout
// told apart from 0, and a checkLock answer without a lock reading as a lock
// with an empty owner id.
TEST(LockTest, LockAnswers) {
  const std::string answer = Bytes({0x12, 0x05, 0x12, 0x01, 'a', 0x30, 0x01,   // IMPLICIT
                                    0x12, 0x05, 0x12, 0x01, 'b', 0x30, 0x03}); // EC_LEASE
  SetLockResponse set_lock;
  ASSERT_TRUE(set_lock.ParseFromString(answer));
  EXPECT_FALSE(set_lock.has_lock_timeout_timestamp_ms());
  ASSERT_EQ(set_lock.locks_size(), 2);
  EXPECT_EQ(set_lock.locks(0).owner_id(), "a");
  EXPECT_EQ(set_lock.locks(1).lock_namespace(), Lock::EC_LEASE);

  // UnlockResponse lists the held locks under number 1.
  UnlockResponse unlock;
  std::string unlock_answer = answer;
  unlock_answer[0] = unlock_answer[7] = 0x0A;
  ASSERT_TRUE(unlock.ParseFromString(unlock_answer));
  ASSERT_EQ(unlock.locks_size(), 2);
  EXPECT_EQ(unlock.locks(1).owner_id(), "b");

  CheckLockResponse check;
  ASSERT_TRUE(check.ParseFromString(""));
  EXPECT_FALSE(check.has_lock());
  EXPECT_EQ(check.lock().owner_id(), "");
  ASSERT_TRUE(check.ParseFromString(Bytes({0x0A, 0x03, 0x12, 0x01, 'x'})));
  EXPECT_EQ(check.lock().owner_id(), "x");
}

// A state is valid only with dirty present, so presence must survive
// parsing: commit_id alone leaves dirty absent, and an absent
// regenerate_truncate_zero is told apart from false.  Fields the client does
// not use (the create timestamp, both frozen flags, the old flat state) come
// back unchanged.
TEST(EcStateTest, PresenceAndUnusedFieldsSurvive) {
  EcState only_commit_id;
  ASSERT_TRUE(only_commit_id.ParseFromString(Bytes({0x10, 0x05})));
  EXPECT_FALSE(only_commit_id.has_dirty());
  EXPECT_EQ(only_commit_id.commit_id(), 5);
  EXPECT_FALSE(only_commit_id.has_regenerate_truncate_zero());
  EXPECT_FALSE(only_commit_id.has_ungracefully_closed());

  EcState full;
  full.set_dirty(false);
  full.set_commit_id(5);
  full.add_object_commit_ids(4);
  full.add_object_commit_ids(5);
  full.set_ungracefully_closed(true);
  full.set_regenerate_truncate_zero(false);
  full.set_obsolete_file_create_timestamp_ms(1700000000000);
  const std::string state = Bytes({0x08, 0x00, 0x10, 0x05, 0x18, 0x04, 0x18, 0x05, 0x20, 0x01,
                                   0x28, 0x00, 0x30, 0x80, 0xD0, 0x95, 0xFF, 0xBC, 0x31});
  EXPECT_EQ(Hex(Serialized(full)), Hex(state));
  EcState read;
  ASSERT_TRUE(read.ParseFromString(state));
  EXPECT_TRUE(read.has_dirty());
  EXPECT_TRUE(read.has_regenerate_truncate_zero());
  EXPECT_EQ(read.obsolete_file_create_timestamp_ms(), 1700000000000);

  // The state now sits under 5; 1 to 4 hold the old flat form, kept as
  // ordinary fields.
  const std::string get_ec_state = Bytes({0x08, 0x01, 0x10, 0x03, 0x18, 0x01, 0x18, 0x02,
                                          0x20, 0x00, 0x2A, 0x04, 0x08, 0x00, 0x10, 0x05,
                                          0x30, 0x01});
  GetEcStateResponse response;
  ASSERT_TRUE(response.ParseFromString(get_ec_state));
  EXPECT_TRUE(response.GetReflection()->GetUnknownFields(response).empty());
  EXPECT_TRUE(response.ec_state().has_dirty());
  EXPECT_EQ(response.ec_state().commit_id(), 5);
  EXPECT_TRUE(response.frozen());
  EXPECT_EQ(Hex(Serialized(response)), Hex(get_ec_state));

  const std::string get_file_size = Bytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x01, 0x18, 0x01});
  GetFileSizeResponse size_response;
  ASSERT_TRUE(size_response.ParseFromString(get_file_size));
  EXPECT_TRUE(size_response.ec_state().dirty());
  EXPECT_TRUE(size_response.frozen());
  EXPECT_TRUE(size_response.GetReflection()->GetUnknownFields(size_response).empty());
  EXPECT_EQ(Hex(Serialized(size_response)), Hex(get_file_size));
}

// The small procedure messages, filled as the client fills them.
TEST(EcStateTest, ProcedureMessagesGoldenBytes) {
  struct Row {
    const char* what;
    std::function<std::unique_ptr<Message>()> build;
    std::string wire;
  };
  const std::vector<Row> rows = {
      {"getEcState",
       [] {
         auto m = std::make_unique<GetEcStateRequest>();
         m->set_include_object_commit_ids(true);
         return m;
       },
       Bytes({0x08, 0x01})},
      {"commitEcState concluding a repair",
       [] {
         auto m = std::make_unique<CommitEcStateRequest>();
         m->set_commit_id(6);
         m->set_repair_overwrite(true);
         m->set_all_objects_restored(true);
         m->add_expected_object_commit_id(5);
         m->add_expected_object_commit_id(5);
         m->add_expected_object_commit_id(6);
         return m;
       },
       Bytes({0x08, 0x06, 0x10, 0x01, 0x18, 0x01, 0x20, 0x05, 0x20, 0x05, 0x20, 0x06})},
      {"commitEcState outside a repair",
       [] {
         auto m = std::make_unique<CommitEcStateRequest>();
         m->set_commit_id(6);
         m->add_expected_object_commit_id(5);
         return m;
       },
       Bytes({0x08, 0x06, 0x20, 0x05})},
      {"resetFileForEcRebuild",
       [] {
         auto m = std::make_unique<ResetEcFileRequest>();
         m->set_truncate_epoch(3);
         return m;
       },
       Bytes({0x08, 0x03})},
      {"updateEcObjectCommitId",
       [] {
         auto m = std::make_unique<UpdateEcObjectCommitIdRequest>();
         m->set_object_number(4);
         m->set_new_object_commit_id(7);
         m->set_expected_object_commit_id(6);
         return m;
       },
       Bytes({0x08, 0x04, 0x10, 0x07, 0x18, 0x06})},
      {"lease renewal",
       [] {
         auto m = std::make_unique<SetLockRequest>();
         Lock* lock = m->add_lock();
         lock->set_owner_id("c/9:7");
         lock->set_lock_namespace(Lock::EC_LEASE);
         m->set_is_lock_renew(true);
         return m;
       },
       Bytes({0x12, 0x09, 0x12, 0x05, 'c', '/', '9', ':', '7', 0x30, 0x03, 0x18, 0x01})},
      {"lock query: no lock and no flags",
       [] { return std::make_unique<SetLockRequest>(); }, ""},
      {"getObjectVersions",
       [] {
         auto m = std::make_unique<GetObjectVersionsRequest>();
         m->set_minimum_object_version(10);
         return m;
       },
       Bytes({0x08, 0x0A})},
      {"getObjectVersions answer",
       [] {
         auto m = std::make_unique<GetObjectVersionsResponse>();
         auto* first = m->add_object_version();
         first->set_object_number(1);
         first->set_object_version(11);
         auto* second = m->add_object_version();
         second->set_object_number(4);
         second->set_object_version(12);
         return m;
       },
       Bytes({0x1A, 0x04, 0x08, 0x01, 0x10, 0x0B, 0x1A, 0x04, 0x08, 0x04, 0x10, 0x0C})},
      {"freezeFile of an erasure-coded file",
       [] {
         auto m = std::make_unique<FreezeFileRequest>();
         m->set_expected_ec_commit_id(6);
         return m;
       },
       Bytes({0x08, 0x06})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::unique_ptr<Message> built = row.build();
    EXPECT_EQ(Hex(Serialized(*built)), Hex(row.wire));
    std::unique_ptr<Message> read(built->New());
    ASSERT_TRUE(read->ParseFromString(row.wire));
    EXPECT_EQ(Hex(Serialized(*read)), Hex(row.wire));
  }
}

}  // namespace
}  // namespace osd
