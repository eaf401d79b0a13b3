/*
 * Checks how CacheConfiguration combines an IoPolicy, the direct I/O request, the on-disk format
 * and the process tunables into the answers the cache asks for. The table-driven tests build a
 * fresh configuration for each row, so no state carries over between rows. Tunables are changed
 * through scoped objects, and the place where the scope ends lets a test tell values copied at
 * construction from values looked up at call time. SetOnDiskFormat supplies the layout after
 * construction; until then the base file mode is kBaseFileModeUnknown.
 */
#include "cache/cache_configuration.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "tests/support/scoped_tunable.h"

namespace velmora {
namespace {

// The defaults describe a layout that an unencrypted configuration accepts: objects of 1 << 20 =
// 1048576 bytes in 4096-byte blocks, so 256 blocks each. A refusal case can then spoil one field
// and leave the rest valid.
pbrpc::OnDiskFormat MakeFormat(pbrpc::PersistentFormat persistent_format,
                               pbrpc::OnDiskFormat::CrcMethod crc_method = pbrpc::OnDiskFormat::CRC_32C,
                               int64_t object_size = 1 << 20, int32_t block_size = 4096) {
  pbrpc::OnDiskFormat format;
  format.set_persistent_format(persistent_format);
  format.set_crc_method(crc_method);
  format.set_object_size_bytes(object_size);
  format.set_block_size_bytes(block_size);
  return format;
}

// Each override is tried with both values of the request, because a row where the two agree cannot
// show which one won. ENABLE_ALWAYS must turn a request of false into true and DISABLE_ALWAYS must
// turn true into false, while AS_REQUESTED and an absent mode pass the request through.
TEST(CacheConfigurationTest, ModeOverridesDecideDirectIoAndSyncWrites) {
  const struct {
    // Empty leaves both policy fields unset, which is a different input from an explicit
    // AS_REQUESTED even though the expected results match.
    std::optional<pbrpc::ModeOverride> mode;
    bool requested;
    bool effective;
  } kCases[] = {
      {std::nullopt, false, false},       {std::nullopt, true, true},
      {pbrpc::ENABLE_ALWAYS, false, true}, {pbrpc::ENABLE_ALWAYS, true, true},
      {pbrpc::DISABLE_ALWAYS, true, false}, {pbrpc::DISABLE_ALWAYS, false, false},
      {pbrpc::AS_REQUESTED, true, true},   {pbrpc::AS_REQUESTED, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << (c.mode ? *c.mode : 0) << ", requested "
                                    << c.requested);
    pbrpc::IoPolicy policy;
    if (c.mode) {
      policy.set_direct_io(*c.mode);
      policy.set_sync_writes(*c.mode);
    }
    // The arguments after the policy are the direct I/O request, the file size at open and whether
    // the file is encrypted.
    const CacheConfiguration configuration(policy, c.requested, 0, false);
    EXPECT_EQ(configuration.GetEffectiveDirectIo(), c.effective);
    // The argument takes the place of the request given to the constructor, so the opposite value
    // is passed to tell them apart. With no mode and requested = true, the argument is false and
    // the result must be false too; with ENABLE_ALWAYS the argument makes no difference.
    EXPECT_EQ(configuration.GetEffectiveDirectIo(!c.requested),
              c.mode && *c.mode != pbrpc::AS_REQUESTED ? c.effective : !c.requested);
    EXPECT_EQ(configuration.GetEffectiveSyncWrites(c.requested), c.effective);
    // Direct I/O in effect from the start rules out quorum reads.
    EXPECT_EQ(configuration.quorum_reads_enabled(), !c.effective);
  }
}

// A detected sync pattern outranks the policy: DISABLE_ALWAYS makes even a requested sync write
// false, yet with the pattern set an unrequested one becomes true. Clearing the pattern brings the
// policy's answer back. SetSyncPatternDetected returns the state before the call, so setting true
// yields false and setting false then yields true.
TEST(CacheConfigurationTest, ADetectedSyncPatternMakesEveryWriteSync) {
  pbrpc::IoPolicy policy;
  policy.set_sync_writes(pbrpc::DISABLE_ALWAYS);
  CacheConfiguration configuration(policy, false, 0, false);
  EXPECT_FALSE(configuration.GetEffectiveSyncWrites(true));
  EXPECT_FALSE(configuration.SetSyncPatternDetected(true));
  EXPECT_TRUE(configuration.GetEffectiveSyncWrites(false));
  EXPECT_TRUE(configuration.SetSyncPatternDetected(false));
  EXPECT_FALSE(configuration.GetEffectiveSyncWrites(true));
}

TEST(CacheConfigurationTest, QuorumReadTunablesAreTakenAtConstruction) {
  // The optional lets the object be built inside the block and inspected after the scoped tunables
  // are gone.
  std::optional<CacheConfiguration> disabled;
  {
    testing_support::ScopedTunable off("disable-quorum-read", "true");
    testing_support::ScopedTunable limit("quorum-read-file-size-limit", "4096");
    // This has to run while both tunables are in place. Built after the block, the configuration
    // would pick up the default limit of 2097152 instead of 4096.
    disabled.emplace(pbrpc::IoPolicy(), false, 77, false);
  }
  // The tunables are back at their defaults: the configuration kept its copy.
  EXPECT_FALSE(disabled->quorum_reads_enabled());
  EXPECT_EQ(disabled->quorum_read_file_size_limit(), 4096);
  EXPECT_EQ(disabled->file_size_at_open(), 77);

  CacheConfiguration enabled(pbrpc::IoPolicy(), false, 0, false);
  EXPECT_EQ(enabled.quorum_read_file_size_limit(), 2097152);
  // The result tells whether this call changed anything: true while quorum reads were still on,
  // false once they are already off.
  EXPECT_TRUE(enabled.DisableQuorumReads());
  EXPECT_FALSE(enabled.DisableQuorumReads());
  EXPECT_FALSE(enabled.quorum_reads_enabled());
}

// Without an override the named priorities map to -1, 0 and 1, and an empty policy gives 0. An
// override replaces the name instead of being added to it: HIGH_PRIORITY with 7 gives 7, not 8.
TEST(CacheConfigurationTest, IoPriorityFromPolicy) {
  const struct {
    std::optional<pbrpc::IoPolicy::IoPriority> priority;
    // Presence decides, not the value. LOW_PRIORITY with an override of 0 must give 0; code that
    // tested for a non-zero override would return -1.
    std::optional<int32_t> priority_override;
    int32_t expected;
  } kCases[] = {
      {std::nullopt, std::nullopt, 0},
      {pbrpc::IoPolicy::LOW_PRIORITY, std::nullopt, -1},
      {pbrpc::IoPolicy::NORMAL_PRIORITY, std::nullopt, 0},
      {pbrpc::IoPolicy::HIGH_PRIORITY, std::nullopt, 1},
      {pbrpc::IoPolicy::HIGH_PRIORITY, 7, 7},
      {std::nullopt, -3, -3},
      {pbrpc::IoPolicy::LOW_PRIORITY, 0, 0},
  };
  for (const auto& c : kCases) {
    pbrpc::IoPolicy policy;
    if (c.priority) policy.set_io_priority(*c.priority);
    if (c.priority_override) policy.set_io_priority_override(*c.priority_override);
    EXPECT_EQ(IoPriorityFromPolicy(policy), c.expected) << c.expected;
    EXPECT_EQ(CacheConfiguration(policy, false, 0, false).GetIoPriority(), c.expected);
  }
}

// The file mode depends on both the persistent format and the encryption flag from the
// constructor: the same V3 format gives kBaseFileModeV3Encrypted or kBaseFileModeV3.
TEST(CacheConfigurationTest, OnDiskFormatSetsTheBaseFileMode) {
  const struct {
    pbrpc::PersistentFormat format;
    bool encrypted;
    int32_t mode;
    bool block_length;
  } kCases[] = {
      {pbrpc::V1_METADATA_FILE, false, kBaseFileModeV1, false},
      {pbrpc::V2_METADATA_HEADER_4K, false, kBaseFileModeV2, false},
      {pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, true, kBaseFileModeV3Encrypted, true},
      {pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, false, kBaseFileModeV3, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.format << (c.encrypted ? " encrypted" : " plain"));
    CacheConfiguration configuration(pbrpc::IoPolicy(), false, 0, c.encrypted);
    EXPECT_EQ(configuration.base_file_mode(), kBaseFileModeUnknown);
    // CRC_32_ISCSI is not the helper's default, so the method read back below must come from this
    // message.
    configuration.SetOnDiskFormat(MakeFormat(c.format, pbrpc::OnDiskFormat::CRC_32_ISCSI));
    EXPECT_EQ(configuration.base_file_mode(), c.mode);
    EXPECT_EQ(configuration.GetCrcMethod(), pbrpc::OnDiskFormat::CRC_32_ISCSI);
    EXPECT_EQ(configuration.persistent_block_length(), c.block_length);
    EXPECT_EQ(configuration.is_file_encrypted(), c.mode == kBaseFileModeV3Encrypted);
    // Encrypted files track padding blocks whatever the switch says.
    configuration.SetPaddingBlockBookkeeping(false);
    EXPECT_EQ(configuration.is_padding_block_bookkeeping_enabled(), c.encrypted);
  }
  // An absent persistent format is V1.
  CacheConfiguration configuration(pbrpc::IoPolicy(), false, 0, false);
  // Built by hand because MakeFormat sets a persistent format on each call. Both sizes are still
  // needed, since a format without them is refused.
  pbrpc::OnDiskFormat format;
  format.set_object_size_bytes(1 << 20);
  format.set_block_size_bytes(4096);
  configuration.SetOnDiskFormat(format);
  EXPECT_EQ(configuration.base_file_mode(), kBaseFileModeV1);
}

// A refused format must raise a PosixErrorException with EIO that names the offending field, and
// must leave the earlier layout in force. That requires SetOnDiskFormat to validate before it
// stores anything.
TEST(CacheConfigurationTest, FormatsTheCacheCannotServeAreRefusedAndChangeNothing) {
  const struct {
    const char* name;
    pbrpc::OnDiskFormat format;
    bool encrypted;
    // Must occur in the exception text, so a row refused for some other reason fails. The empty
    // message lacks both sizes and has to be reported for its object size.
    const char* field;
  } kCases[] = {
      {"encrypted V1", MakeFormat(pbrpc::V1_METADATA_FILE), true, "persistent_format"},
      {"encrypted V2", MakeFormat(pbrpc::V2_METADATA_HEADER_4K), true, "persistent_format"},
      {"2 GiB objects",
       MakeFormat(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, pbrpc::OnDiskFormat::NO_CRC,
                  int64_t{1} << 31),
       false, "object_size_bytes"},
      {"no object size", pbrpc::OnDiskFormat(), false, "object_size_bytes"},
      {"no block size",
       MakeFormat(pbrpc::V2_METADATA_HEADER_4K, pbrpc::OnDiskFormat::CRC_32C, 1 << 20, 0), false,
       "block_size_bytes"},
      {"8-byte blocks, encrypted",
       MakeFormat(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, pbrpc::OnDiskFormat::NO_CRC, 1 << 20,
                  8),
       true, "block_size_bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CacheConfiguration configuration(pbrpc::IoPolicy(), false, 0, c.encrypted);
    // An accepted format goes in first so that a partial update would show. The V1 and V2 rows
    // would change the mode, and the NO_CRC rows would replace CRC_32C.
    configuration.SetOnDiskFormat(MakeFormat(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH));
    const int32_t mode = configuration.base_file_mode();
    try {
      configuration.SetOnDiskFormat(c.format);
      // Reached when nothing was thrown. ADD_FAILURE records the failure without leaving the test,
      // so the state checks and the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
    EXPECT_EQ(configuration.base_file_mode(), mode);
    EXPECT_EQ(configuration.GetCrcMethod(), pbrpc::OnDiskFormat::CRC_32C);
  }
  // The limits themselves: just below 2 GiB, and one cipher unit per block.
  CacheConfiguration configuration(pbrpc::IoPolicy(), false, 0, true);
  // The object size is 2147483647, one byte less than the refused 1 << 31 = 2147483648, and
  // 16-byte blocks pass with encryption where 8-byte blocks did not.
  configuration.SetOnDiskFormat(MakeFormat(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
                                           pbrpc::OnDiskFormat::NO_CRC, (int64_t{1} << 31) - 1, 16));
  EXPECT_TRUE(configuration.is_file_encrypted());
}

// Checking after a read needs the policy switch, the verify-crc-after-read tunable and a method
// other than NO_CRC. Computing before a write depends on its own policy switch and the method, but
// not on that tunable.
TEST(CacheConfigurationTest, CrcChecksFollowPolicyTunableAndMethod) {
  pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_verification_after_read(true);
  policy.set_enable_client_checksum_computation_before_write(true);
  CacheConfiguration configuration(policy, false, 0, false);
  // No layout yet: method 0 is not NO_CRC.
  EXPECT_TRUE(configuration.verify_crc_after_read());
  EXPECT_TRUE(configuration.compute_crc_before_write());
  {
    // The configuration already exists here, so the changed answer shows that this tunable is
    // looked up on the call, unlike the quorum read tunables, which are copied at construction.
    testing_support::ScopedTunable off("verify-crc-after-read", "false");
    EXPECT_FALSE(configuration.verify_crc_after_read());
    EXPECT_TRUE(configuration.compute_crc_before_write());
  }
  // The tunable is back at its default and the policy is unchanged, so both false results below
  // come from NO_CRC.
  configuration.SetOnDiskFormat(
      MakeFormat(pbrpc::V1_METADATA_FILE, pbrpc::OnDiskFormat::NO_CRC));
  EXPECT_FALSE(configuration.verify_crc_after_read());
  EXPECT_FALSE(configuration.compute_crc_before_write());

  // No format is set here, so the false results come from the unset policy switches and not from
  // the method.
  const CacheConfiguration without_policy(pbrpc::IoPolicy(), false, 0, false);
  EXPECT_FALSE(without_policy.verify_crc_after_read());
  EXPECT_FALSE(without_policy.compute_crc_before_write());
}

TEST(CacheConfigurationTest, PolicySwitchesAndCacheInvalidation) {
  pbrpc::IoPolicy policy;
  policy.set_enable_direct_writebacks(true);
  policy.set_notify_dataservice_on_close(true);
  policy.set_handle_concurrent_appends(true);
  CacheConfiguration direct(policy, true, 0, false);
  EXPECT_TRUE(direct.enable_direct_writebacks());
  EXPECT_TRUE(direct.notify_dataservice_on_close());
  EXPECT_TRUE(direct.handle_concurrent_appends());
  EXPECT_TRUE(direct.invalidate_cache_on_sync());
  EXPECT_TRUE(direct.async_writeback_enabled());

  // An empty policy and no direct I/O request give the defaults: the three switches are off and a
  // sync does not invalidate the cache.
  const CacheConfiguration buffered(pbrpc::IoPolicy(), false, 0, false);
  EXPECT_FALSE(buffered.enable_direct_writebacks());
  EXPECT_FALSE(buffered.notify_dataservice_on_close());
  EXPECT_FALSE(buffered.handle_concurrent_appends());
  EXPECT_FALSE(buffered.invalidate_cache_on_sync());
}

// By default blocks are chosen for random access alone. Turning prefetching off adds the undecided
// and expecting-sequential patterns but still leaves sequential access with full objects, whereas
// block I/O, a small first I/O or ForceBlockCaching selects blocks for all four patterns.
TEST(CacheConfigurationTest, ShouldCacheInBlocks) {
  enum class Force { kNone, kBlocks, kFullObjects };
  const struct {
    const char* name;
    std::optional<bool> prefetching;
    Force force;
    bool block_io;
    bool small_first_io;
    bool expected[4];  // Undecided, Random, ExpectingSequential, Sequential
  } kCases[] = {
      {"default policy", std::nullopt, Force::kNone, false, false, {false, true, false, false}},
      {"prefetching on", true, Force::kNone, false, false, {false, true, false, false}},
      {"prefetching off", false, Force::kNone, false, false, {true, true, true, false}},
      {"block I/O", std::nullopt, Force::kNone, true, false, {true, true, true, true}},
      {"small first I/O", std::nullopt, Force::kNone, false, true, {true, true, true, true}},
      {"forced blocks", std::nullopt, Force::kBlocks, false, false, {true, true, true, true}},
      {"forced full objects beat the cache's reasons",
       false,
       Force::kFullObjects,
       true,
       true,
       {false, false, false, false}},
  };
  // The order must match the columns of expected, since the same index is used for both arrays.
  const AccessPattern kPatterns[] = {AccessPattern::Undecided, AccessPattern::Random,
                                     AccessPattern::ExpectingSequential,
                                     AccessPattern::Sequential};
  for (const auto& c : kCases) {
    pbrpc::IoPolicy policy;
    if (c.prefetching) policy.set_enable_prefetching(*c.prefetching);
    CacheConfiguration configuration(policy, false, 0, false);
    if (c.force == Force::kBlocks) configuration.ForceBlockCaching();
    if (c.force == Force::kFullObjects) configuration.ForceFullObjectCaching();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(configuration.ShouldCacheInBlocks(
                    kPatterns[i], {.direct_io = c.block_io, .prefer_blocks = c.small_first_io}),
                c.expected[i])
          << c.name << ", " << kPatterns[i];
    }
  }
  // The tunable beats even a configuration forced to full objects; the last
  // Force call wins.
  CacheConfiguration configuration(pbrpc::IoPolicy(), false, 0, false);
  // Random access would give blocks by default, so the false result below proves that the second
  // Force call replaced the first.
  configuration.ForceBlockCaching();
  configuration.ForceFullObjectCaching();
  EXPECT_FALSE(configuration.ShouldCacheInBlocks(AccessPattern::Random, {}));
  // Set after both Force calls and checked with a sequential pattern, which gives full objects by
  // default, so the true result can come from the tunable alone.
  testing_support::ScopedTunable forced("force-block-level-caching", "true");
  EXPECT_TRUE(IsBlockLevelCachingForced());
  EXPECT_TRUE(configuration.ShouldCacheInBlocks(AccessPattern::Sequential, {}));
}

}  // namespace
}  // namespace velmora
