// Descriptor facts of the file data model schema: layouts, segments, replica
// sets, on-disk formats, distribution schemas, access capabilities,
// encryption descriptors and the I/O policy with its enums.  Most enums start
// at 1, so their first declared value is what an unset field reads; the few
// written defaults, the secret signature, segment key and salt, the arena
// option and the deprecated marks are facts the client relies on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::filedatamodel_facts {
namespace {

using ::testing::IsEmpty;

// Types sync_writes, direct_io and fsync_behavior in the policy and names the enum's own row in
// Enums(), so the four places cannot drift apart.
constexpr char kModeOverride[] = "velmora.pbrpc.ModeOverride";
// Used only as the name of the policy's row. The enums nested in the message, EcParityMode,
// LockScope and IoPriority, spell the prefix out themselves, so changing this constant alone would
// leave their rows and the fields that use them behind.
constexpr std::string_view kIoPolicy = "velmora.pbrpc.IoPolicy";

// Every table keeps the schema's declaration order.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Layout, capability and encryption messages, in declaration order.
std::vector<MessageFact> LayoutMessages() {
  // A field row gives number, name, label, type, default and marks; repeated and message-typed
  // fields have no default to state. A nested message such as EncryptionStash.Entry gets its own
  // row right after its parent. For enum fields the default is the name of a value and has to
  // agree with the first value listed in Enums(), or with the written default where
  // kExplicitDefault is set. For example, an unset key_derivation_method reads HMAC_SHA256, whose
  // number is 32, not 0. Rows keep the schema's order, so a new field goes where the schema
  // declares it, not where its number would sort.
  return {
      {"velmora.pbrpc.ReplicaSet",
       {
           {1, "version", kOptional, "int64", "0"},
           {2, "device_id", kRepeated, "int64"},
       },
       kOrdered,
       {{3, 3}}},
      // The salt is secret like every salt, key and signature of the
      // schemas, although the client only carries it.
      {"velmora.pbrpc.SegmentEncryptionKey",
       {
           {1, "key_derivation_salt", kOptional, "bytes", "", kSecret},
           {2, "key_version", kOptional, "int32", "0"},
           {3, "segment_key", kOptional, "bytes", "", kSecret},
       },
       kOrdered},
      {"velmora.pbrpc.Segment",
       {
           {1, "start_offset", kOptional, "int64", "0"},
           {2, "length", kOptional, "int64", "0"},
           {3, "stripe", kRepeated, "velmora.pbrpc.ReplicaSet"},
           {4, "on_disk_format", kOptional, "velmora.pbrpc.OnDiskFormat"},
           {5, "distribution", kOptional, "velmora.pbrpc.DistributionSchema"},
           {6, "replication_factor", kOptional, "int32", "0"},
           {7, "encryption_key", kOptional, "velmora.pbrpc.SegmentEncryptionKey"},
       },
       kOrdered},
      {"velmora.pbrpc.EncryptionStash",
       {{1, "entry", kRepeated, "velmora.pbrpc.EncryptionStash.Entry"}},
       kOrdered},
      {"velmora.pbrpc.EncryptionStash.Entry",
       {
           {1, "index", kOptional, "int32", "0"},
           {2, "nonce", kOptional, "int32", "0"},
           {3, "block_number", kOptional, "int32", "0"},
           {4, "truncate_epoch", kOptional, "int64", "0"},
           {5, "inline_data", kOptional, "bytes", ""},
       },
       kOrdered},
      // crc_method reads CRC_32C as the enum's first value; the other two
      // enum fields write their defaults out.
      {"velmora.pbrpc.OnDiskFormat",
       {
           {1, "block_size_bytes", kOptional, "int32", "0"},
           {2, "object_size_bytes", kOptional, "int64", "0"},
           {3, "crc_method", kOptional, "velmora.pbrpc.OnDiskFormat.CrcMethod", "CRC_32C"},
           {4, "persistent_format", kOptional, "velmora.pbrpc.PersistentFormat",
            "V1_METADATA_FILE", kExplicitDefault},
           {5, "extensions", kOptional, "velmora.pbrpc.OnDiskFormat.Extensions", "NONE",
            kExplicitDefault},
       },
       kOrdered},
      // Number 4 is unused; the one deprecated field of the layout messages.
      {"velmora.pbrpc.DistributionSchema",
       {
           {1, "data_stripe_count", kOptional, "int32", "0"},
           {2, "code_stripe_count", kOptional, "int32", "0"},
           {3, "coding_method", kOptional, "velmora.pbrpc.DistributionSchema.CodingMethod",
            "NONE"},
           {5, "striping_method", kOptional, "velmora.pbrpc.DistributionSchema.StripingMethod",
            "BLOCK_LEVEL"},
           {6, "required_code_stripe_writes", kOptional, "int32", "0", kDeprecated},
       },
       kOrdered},
      {"velmora.pbrpc.FileLayout",
       {
           {1, "segment", kRepeated, "velmora.pbrpc.Segment"},
           {2, "version", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.pbrpc.FileAccessCapability",
       {
           {1, "global_file_id", kOptional, "string", ""},
           {2, "global_expiration_timestamp_ms", kOptional, "int64", "0"},
           {3, "signature", kOptional, "bytes", "", kSecret},
           {4, "allowed_device_id", kRepeated, "int64"},
           {5, "access_mode", kOptional, "velmora.pbrpc.FileAccessCapability.Mode", "READ_ONLY"},
           {6, "file_layout_version", kOptional, "int64", "0"},
           {7, "file_deleted", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.FileEncryptionContext",
       {
           {1, "key_owner", kOptional, "velmora.pbrpc.FileEncryptionContext.FileKeyOwner", "USER"},
           {2, "file_encryption_method", kOptional, "velmora.pbrpc.FileEncryptionMethod",
            "AES_XTS_128"},
           {3, "key_derivation_method", kOptional,
            "velmora.pbrpc.FileEncryptionContext.KeyDerivationMethod", "HMAC_SHA256"},
       },
       kOrdered},
      {"velmora.pbrpc.FileStorageDescriptor",
       {
           {1, "on_disk_format", kOptional, "velmora.pbrpc.OnDiskFormat"},
           {2, "distribution", kOptional, "velmora.pbrpc.DistributionSchema"},
           {3, "file_layout", kOptional, "velmora.pbrpc.FileLayout"},
           {4, "access_capability", kOptional, "velmora.pbrpc.FileAccessCapability"},
           {5, "replication_factor", kOptional, "int32", "0"},
       },
       kOrdered},
  };
}

// Out of number order (28 follows 2, 29 follows 24, 27 follows 25); the nine
// OBSOLETE_ fields are deprecated, and lost_lock_behavior writes its default.
MessageFact IoPolicyFacts() {
  // The thirty fields use up the numbers 1 to 30 without a gap, and the obsolete ones still hold
  // theirs, so a further field starts at 31. An unset enum field does not read as neutral:
  // sync_writes left out reads ENABLE_ALWAYS, not AS_REQUESTED, and rpc_retry_mode reads
  // RETRY_FOREVER. Code that must tell unset from chosen has to ask for presence. The written
  // default of lost_lock_behavior equals its enum's first value, so kExplicitDefault records how
  // the schema states it and not a different result.
  return {
      kIoPolicy,
      {
          {1, "sync_writes", kOptional, kModeOverride, "ENABLE_ALWAYS"},
          {2, "direct_io", kOptional, kModeOverride, "ENABLE_ALWAYS"},
          {28, "fsync_behavior", kOptional, kModeOverride, "ENABLE_ALWAYS"},
          {3, "OBSOLETE_sync_on_close", kOptional, "bool", "false", kDeprecated},
          {4, "OBSOLETE_do_async_writebacks", kOptional, "bool", "false", kDeprecated},
          {5, "OBSOLETE_async_writebacks_are_sync", kOptional, "bool", "false", kDeprecated},
          {6, "OBSOLETE_do_async_readahead", kOptional, "bool", "false", kDeprecated},
          {7, "OBSOLETE_cache_size_in_objects", kOptional, "int64", "0", kDeprecated},
          {8, "enable_server_checksum_computation_before_write", kOptional, "bool", "false"},
          {9, "enable_server_checksum_verification_after_read", kOptional, "bool", "false"},
          {10, "enable_client_checksum_computation_before_write", kOptional, "bool", "false"},
          {11, "enable_client_checksum_verification_after_read", kOptional, "bool", "false"},
          {12, "OBSOLETE_interactive_mode", kOptional, "bool", "false", kDeprecated},
          {13, "OBSOLETE_implicit_locking", kOptional, "bool", "false", kDeprecated},
          {14, "lost_lock_behavior", kOptional, "velmora.pbrpc.LostLockBehavior",
           "LOST_LOCK_IO_ERROR", kExplicitDefault},
          {15, "OBSOLETE_keep_page_cache", kOptional, "bool", "false", kDeprecated},
          {16, "implicit_locking_mode", kOptional, "velmora.pbrpc.ImplicitLockingMode",
           "NO_LOCKING"},
          {17, "enable_direct_writebacks", kOptional, "bool", "false"},
          {18, "notify_dataservice_on_close", kOptional, "bool", "false"},
          {19, "keep_page_cache_mode", kOptional, "velmora.pbrpc.PageCacheMode", "KEEP_ALWAYS"},
          {20, "OBSOLETE_quorum_read_mode", kOptional, "velmora.pbrpc.QuorumReadMode", "OFF",
           kDeprecated},
          {21, "rpc_retry_mode", kOptional, "velmora.pbrpc.RpcRetryMode", "RETRY_FOREVER"},
          {22, "ec_required_parities", kOptional, "velmora.pbrpc.IoPolicy.EcParityMode",
           "RELAXED"},
          {23, "lock_scope", kOptional, "velmora.pbrpc.IoPolicy.LockScope", "GLOBAL"},
          {24, "io_priority", kOptional, "velmora.pbrpc.IoPolicy.IoPriority", "LOW_PRIORITY"},
          {29, "io_priority_override", kOptional, "int32", "0"},
          {25, "defer_writeback_after_close_up_to_s", kOptional, "int64", "0"},
          {27, "defer_close_up_to_s", kOptional, "int64", "0"},
          {26, "handle_concurrent_appends", kOptional, "bool", "false"},
          {30, "enable_prefetching", kOptional, "bool", "false"},
      },
      kOrdered,
  };
}

// Ten enums nested in messages come first, in the order of their messages, then the eight declared
// at the top of the schema. The order of values inside a row matters as much as their numbers,
// because the first one is what an unset field reads. If AS_REQUESTED were declared ahead of
// ENABLE_ALWAYS, three policy fields would change meaning for every sender that leaves them out,
// and their default texts in IoPolicyFacts() would have to follow.
std::vector<EnumFact> Enums() {
  // FileKeyOwner and FileEncryptionMethod start at 0 and KeyDerivationMethod at 32; the others
  // start at 1 and declare no 0. NONE can appear twice because protobuf scopes a value beside its
  // enum, here inside two different messages. Values of the top-level enums share the package's
  // scope, so a name such as OFF can be used there only once.
  return {
      {"velmora.pbrpc.OnDiskFormat.CrcMethod",
       {{"CRC_32C", 1}, {"NO_CRC", 2}, {"CRC_32_ISCSI", 3}},
       kDeclared},
      {"velmora.pbrpc.OnDiskFormat.Extensions", {{"NONE", 1}, {"EC_COMMIT_IDS", 2}}, kDeclared},
      {"velmora.pbrpc.DistributionSchema.CodingMethod",
       {{"NONE", 1}, {"REED_SOLOMON", 2}},
       kDeclared},
      {"velmora.pbrpc.DistributionSchema.StripingMethod",
       {{"BLOCK_LEVEL", 1}, {"OBJECT_LEVEL", 2}},
       kDeclared},
      {"velmora.pbrpc.FileAccessCapability.Mode",
       {
           {"READ_ONLY", 1},
           {"READ_WRITE", 2},
           {"READ_WRITE_NO_EXTEND", 3},
           {"READ_ONLY_FROZEN", 4},
           {"READ_ONLY_REOPEN_ON_WRITE", 5},
       },
       kDeclared},
      {"velmora.pbrpc.FileEncryptionContext.FileKeyOwner", {{"USER", 0}, {"SYSTEM", 1}}, kDeclared},
      {"velmora.pbrpc.FileEncryptionContext.KeyDerivationMethod",
       {{"HMAC_SHA256", 32}, {"HMAC_SHA512", 64}},
       kDeclared},
      {"velmora.pbrpc.IoPolicy.EcParityMode", {{"RELAXED", 1}, {"STRONG", 2}}, kDeclared},
      {"velmora.pbrpc.IoPolicy.LockScope", {{"GLOBAL", 1}, {"CLIENT", 2}}, kDeclared},
      {"velmora.pbrpc.IoPolicy.IoPriority",
       {{"LOW_PRIORITY", 1}, {"NORMAL_PRIORITY", 2}, {"HIGH_PRIORITY", 3}},
       kDeclared},
      {"velmora.pbrpc.PersistentFormat",
       {
           {"V1_METADATA_FILE", 1},
           {"V2_METADATA_HEADER_4K", 2},
           {"V3_METADATA_HEADER_4K_BLOCK_LENGTH", 3},
       },
       kDeclared},
      {"velmora.pbrpc.FileEncryptionMethod", {{"AES_XTS_128", 0}, {"AES_XTS_256", 1}}, kDeclared},
      {kModeOverride, {{"ENABLE_ALWAYS", 1}, {"AS_REQUESTED", 2}, {"DISABLE_ALWAYS", 3}}, kDeclared},
      {"velmora.pbrpc.LostLockBehavior",
       {
           {"LOST_LOCK_IO_ERROR", 1},
           {"LOST_LOCK_BLOCK_IO", 2},
           {"LOST_LOCK_KILL_APPLICATION", 3},
       },
       kDeclared},
      {"velmora.pbrpc.ImplicitLockingMode",
       {
           {"NO_LOCKING", 1},
           {"FILE_NON_BLOCKING", 2},
           {"FILE_BLOCKING", 3},
           {"IO_NON_BLOCKING", 4},
           {"IO_BLOCKING", 5},
       },
       kDeclared},
      {"velmora.pbrpc.PageCacheMode",
       {{"KEEP_ALWAYS", 1}, {"USE_HEURISTIC", 2}, {"FLUSH_ALWAYS", 3}, {"DISABLE_PAGECACHE", 4}},
       kDeclared},
      {"velmora.pbrpc.QuorumReadMode", {{"OFF", 1}, {"FIRST_READ", 2}}, kDeclared},
      {"velmora.pbrpc.RpcRetryMode",
       {
           {"RETRY_FOREVER", 1},
           {"RETRY_FOREVER_UNLESS_FULL", 2},
           {"RETRY_INTERACTIVE", 3},
           {"RETRY_NEVER", 4},
           {"RETRY_MAINTENANCE", 5},
       },
       kDeclared},
  };
}

// Joins the tables into one description, built afresh on each call, so callers share no state.
// Beyond the implicit defaults that the foundation schemas also mark, this one claims enabled
// arenas and the declared order of imports and types. With that last mark, the order of the
// message and enum rows is itself a fact.
FileFacts FileDataModelFacts() {
  FileFacts facts = {
      .name = "metadata/FILEDATAMODEL.proto",
      .package = "velmora.pbrpc",
      .imports = {"pbrpc/PBRPC.proto"},
      .messages = LayoutMessages(),
      .enums = Enums(),
      .marks = kImplicitDefaults | kArenasEnabled | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
  };
  // The policy has its own function so that the deprecation test can use it alone. It goes in
  // after the layout messages because it is the last message in declaration order.
  facts.messages.push_back(IoPolicyFacts());
  return facts;
}

// This comparison is what ties the hand-written tables to the schema. The next test reads only the
// policy's table and relies on this one for its result to hold for the schema too.
TEST(FileDataModelSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(FileDataModelFacts()), IsEmpty());
}

// The policy's description counts its deprecated fields: the nine whose
// names begin with OBSOLETE_, and no other.
TEST(FileDataModelSchemaFacts, IoPolicyDeprecatesExactlyItsNineObsoleteFields) {
  // Held in a local because the loop refers to its fields; looping over a member of the returned
  // temporary could leave the references dangling.
  const MessageFact policy = IoPolicyFacts();
  int deprecated = 0;
  for (const FieldFact& field : policy.fields) {
    // Both directions are checked: an obsolete name without the mark fails, and so does the mark
    // on any other name. The mask yields the mark's bit, not necessarily 1, so it is turned into a
    // bool before it is compared or added. The name is printed on failure, and the loop goes on to
    // the remaining fields.
    EXPECT_EQ(field.name.starts_with("OBSOLETE_"), bool(field.marks & kDeprecated)) << field.name;
    deprecated += bool(field.marks & kDeprecated);
  }
  // The loop alone would still pass if a field lost both its prefix and its mark, since the two
  // would agree. The total would then be 8 and fail here.
  EXPECT_EQ(deprecated, 9);
}

}  // namespace
}  // namespace velmora::schema_facts::filedatamodel_facts
