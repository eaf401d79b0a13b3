/*
 * Pins down the number arithmetic and the registration rules of the translator through its public
 * calls. A typical test registers volumes, translates a file id to a global number, then resolves
 * that number back or compares it with partition × size + offset + file id, where the partition is
 * known from the order of registration. That order is part of the expectation: inserting or moving
 * a registration shifts the partitions handed out after it. Translators are local to a test, while
 * the metric counters are compared as differences. Two tests use tables of 2 and 3 partitions, so
 * that a few calls can exhaust them.
 */
#include "volume/multivolume_address_translator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "registry/DIRVOLUMES.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"

namespace velmora {
namespace {

// 2^48 - 1: (2^64 - 2 - offset) / 65,536 for either offset.
constexpr uint64_t kPartitionSize = 281'474'976'710'655;

int64_t ShortageCount() { return CounterValue("/lowlevel/address_translation/address_shortage"); }
int64_t TranslationErrorCount() {
  return CounterValue("/lowlevel/address_translation/translation_error");
}

// Returned by value although copying is deleted: the return expression constructs the caller's
// object directly, without a copy or move. A named local returned from here would not compile.
MultiVolumeAddressTranslator ClientTranslator(int offset) {
  return MultiVolumeAddressTranslator(MultiVolumeAddressTranslator::kAddressSpaceMaximum,
                                      MultiVolumeAddressTranslator::kPartitionCount, offset);
}

// The errno of the PosixErrorException `call` throws; 0 when it throws none.
template <typename Call>
int ErrnoOf(Call call) {
  // Another exception type passes through and fails the test, so it cannot be mistaken for the 0
  // of a call that returned.
  try {
    call();
  } catch (const PosixErrorException& error) {
    return error.posix_errno();
  }
  return 0;
}

struct Resolved {
  std::string volume_name;
  // No test registers version -1, so an output left unwritten cannot pass for snapshot version 0.
  int64_t snapshot_version = -1;
  file_id_t file_id;
};

Resolved Resolve(const MultiVolumeAddressTranslator& translator, uint64_t global) {
  Resolved resolved;
  translator.GetPartitionedAddress(global_ino_t(global), &resolved.volume_name,
                                   &resolved.snapshot_version, &resolved.file_id);
  return resolved;
}

TEST(MultiVolumeAddressTranslatorTest, NumbersFileIdsAcrossPartitionsAndBack) {
  struct Case {
    const char* what;
    int offset;
    uint64_t partition;
    int64_t file_id;
    uint64_t global;
    bool shortage;
  };
  // Partition 2, offset 1 and file id size - 2 give 2 × size + 1 + size - 2 = 3 × size - 1. The
  // shortage limit is 0.95 × 281,474,976,710,655 = 267,401,227,875,122.25, so the id ending in 122
  // is still below it and the one ending in 123 is above. The last row gives 65,536 × size - 1,
  // and 65,536 × size is 2^64 - 65,536, so the sum stays within 64 bits.
  const Case cases[] = {
      {"offset 1 keeps global 1 free", 1, 0, 1, 2, false},
      {"offset 0: the first volume's root is the kernel's root", 0, 0, 1, 1, false},
      {"no lower bound: file id 0", 1, 0, 0, 1, false},
      {"a later partition", 0, 3, 7, 3 * kPartitionSize + 7, false},
      {"just below 95 %", 0, 1, 267'401'227'875'122, kPartitionSize + 267'401'227'875'122, false},
      {"just above 95 %", 0, 1, 267'401'227'875'123, kPartitionSize + 267'401'227'875'123, true},
      {"the partition's last number", 1, 2, static_cast<int64_t>(kPartitionSize) - 2,
       3 * kPartitionSize - 1, true},
      {"the same with offset 0", 0, 2, static_cast<int64_t>(kPartitionSize) - 1,
       3 * kPartitionSize - 1, true},
      {"the last partition's last number does not overflow", 0, 65'535,
       static_cast<int64_t>(kPartitionSize) - 1, UINT64_MAX - 65'536, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MultiVolumeAddressTranslator translator = ClientTranslator(c.offset);
    EXPECT_EQ(translator.partition_size(), kPartitionSize);
    const int64_t shortages = ShortageCount();
    EXPECT_EQ(translator.TranslateToGlobalAddress(c.partition, file_id_t(c.file_id)).Get(),
              c.global);
    // Compared before the second translation below, which may count a shortage of its own for the
    // same file id.
    EXPECT_EQ(ShortageCount() - shortages, c.shortage ? 1 : 0);
    // Any number of the partition numbers the entry in the same partition.
    EXPECT_EQ(translator
                  .GetGlobalAddressInSamePartition(
                      global_ino_t(c.partition * kPartitionSize + 5), file_id_t(c.file_id))
                  .Get(),
              c.global);
  }
}

TEST(MultiVolumeAddressTranslatorTest, RefusesFileIdsAndPartitionsOutsideTheSpace) {
  // A file id whose number would lie in the next partition (the partition
  // size itself, or the size less the offset) would be read back as a file
  // of another volume.
  struct Case {
    int offset;
    int64_t file_id;
  };
  const int64_t size = static_cast<int64_t>(kPartitionSize);
  // The limit is on file id + offset: with offset 1, size - 1 already sums to the size and is
  // refused, while size - 2 is the largest id that fits. The row {1, -1} sums to 0, which a check
  // of the sum alone would let through, so the sign of the id has to be checked too.
  const Case cases[] = {{0, size + 1}, {0, size}, {0, -1}, {1, size}, {1, size - 1}, {1, -1}};
  const int64_t errors = TranslationErrorCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_id) + " with offset " + std::to_string(c.offset));
    MultiVolumeAddressTranslator translator = ClientTranslator(c.offset);
    try {
      translator.TranslateToGlobalAddress(0, file_id_t(c.file_id));
      ADD_FAILURE() << "translated";
    } catch (const PosixErrorException&) {
      // This clause stands before the VelmoraException one, so a posix error is reported as the
      // wrong kind even if its type derives from VelmoraException.
      ADD_FAILURE() << "a posix error";
    } catch (const VelmoraException& error) {
      EXPECT_EQ(std::string(error.what()), "Address ( " + std::to_string(c.file_id) +
                                               ") out of partition address space (" +
                                               std::to_string(kPartitionSize) + ")");
    }
  }
  // One error per refused id, so six rows add six.
  EXPECT_EQ(TranslationErrorCount() - errors, static_cast<int64_t>(std::size(cases)));
  MultiVolumeAddressTranslator translator = ClientTranslator(0);
  // The kernel hands back a number of the top of the space: partition 65,536.
  EXPECT_EQ(ErrnoOf([&] {
              // 65,536 partitions of 2^48 - 1 numbers cover 2^64 - 65,536 values. With offset 0,
              // UINT64_MAX gives (2^64 - 2) / size = 65,536, one past the last table index.
              translator.GetGlobalAddressInSamePartition(global_ino_t(UINT64_MAX), file_id_t(1));
            }),
            ESTALE);
  EXPECT_EQ(ErrnoOf([&] { translator.TranslateToGlobalAddress(65'536, file_id_t(1)); }), ESTALE);
}

TEST(MultiVolumeAddressTranslatorTest, NumbersTheKernelHandsBackOfNoVolumeAreStale) {
  MultiVolumeAddressTranslator translator = ClientTranslator(1);
  translator.UpdateVolumeMapping("first", "uuid-1", 0);
  // A control: 2 is partition 0 with offset 1 and file id 1. It resolves, so the failures below
  // come from the numbers and not from an empty table.
  EXPECT_EQ(Resolve(translator, 2).volume_name, "first");
  struct Case {
    const char* what;
    uint64_t global;
  };
  // With offset 1 the partition is (n - 2) / size. For size + 2 that is exactly 1, the first index
  // without a name; for UINT64_MAX it is 65,536. For 0 the difference is below zero, and a signed
  // division would round -2 / size to 0 and name the first volume by mistake.
  const Case cases[] = {
      {"an unnamed partition", kPartitionSize + 2},
      {"the last partition, unnamed", 65'535 * kPartitionSize + 3},
      {"beyond the table", UINT64_MAX},
      {"below the offset of a named partition", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrnoOf([&] { Resolve(translator, c.global); }), ESTALE);
  }
}

TEST(MultiVolumeAddressTranslatorTest, EveryNumberHandedOutResolvesToItsOwnVolume) {
  for (const int offset : {0, 1}) {
    SCOPED_TRACE(offset);
    MultiVolumeAddressTranslator translator = ClientTranslator(offset);
    translator.UpdateVolumeMapping("first", "uuid-1", 0);
    translator.UpdateVolumeMapping("second", "uuid-2", 0);
    // The largest id with file id + offset below the size: size - 1 for offset 0, size - 2 for
    // offset 1. Either way its number in partition 0 is size - 1, right at the border to the
    // second volume.
    const int64_t largest = static_cast<int64_t>(kPartitionSize) - 1 - offset;
    for (const int64_t file_id : {int64_t{1}, largest}) {
      SCOPED_TRACE(file_id);
      const global_ino_t global = translator.GetGlobalAddress("first", 0, file_id_t(file_id));
      const Resolved resolved = Resolve(translator, global.Get());
      EXPECT_EQ(resolved.volume_name, "first");
      EXPECT_EQ(resolved.file_id.Get(), file_id);
      // A parent at the very end of the partition must still number its entries in that partition,
      // not in the one of "second".
      EXPECT_EQ(translator.GetGlobalAddressInSamePartition(global, file_id_t(1)),
                translator.GetGlobalAddress("first", 0, file_id_t(1)));
    }
  }
}

TEST(MultiVolumeAddressTranslatorTest, EachVolumeSnapshotKeepsThePartitionItWasGiven) {
  MultiVolumeAddressTranslator translator = ClientTranslator(1);
  translator.UpdateVolumeMapping("alpha", "uuid-a", 0);
  translator.UpdateVolumeMapping("beta", "uuid-b", 0);
  // The repeated pair must take no partition. Otherwise alpha's snapshot 7, registered next, would
  // land in partition 3 instead of 2.
  translator.UpdateVolumeMapping("alpha", "uuid-a", 0);
  translator.UpdateVolumeMapping("alpha", "uuid-a", 7);
  // A name without a uuid (the multi-volume root) is found by name only.
  translator.UpdateVolumeMapping("::MULTI-VOLUME::", "", 0);

  struct Case {
    std::string volume;  // a name or a uuid
    int64_t version;
    uint64_t partition;
    std::string name;
  };
  const Case cases[] = {
      {"alpha", 0, 0, "alpha"}, {"uuid-a", 0, 0, "alpha"}, {"beta", 0, 1, "beta"},
      {"uuid-b", 0, 1, "beta"}, {"alpha", 7, 2, "alpha"},  {"uuid-a", 7, 2, "alpha"},
      {"::MULTI-VOLUME::", 0, 3, "::MULTI-VOLUME::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume + "@" + std::to_string(c.version));
    const uint64_t global = translator.GetGlobalAddress(c.volume, c.version, file_id_t(42)).Get();
    // Beta, for example, is partition 1 and gives size + 1 + 42 = size + 43, whether it was asked
    // for by name or by uuid.
    EXPECT_EQ(global, c.partition * kPartitionSize + 1 + 42);
    const Resolved resolved = Resolve(translator, global);
    // A lookup by uuid still resolves back to the volume's name, because the partition table
    // stores names and no uuids.
    EXPECT_EQ(resolved.volume_name, c.name);
    EXPECT_EQ(resolved.snapshot_version, c.version);
    EXPECT_EQ(resolved.file_id, file_id_t(42));
  }
  // Alpha is registered at versions 0 and 7. Asking for version 1 must fail and not fall back to
  // either of them.
  for (const auto& [volume, version] : std::vector<std::pair<std::string, int64_t>>{
           {"gamma", 0}, {"alpha", 1}, {"", 0}}) {
    SCOPED_TRACE(volume);
    EXPECT_EQ(ErrnoOf([&] { translator.GetGlobalAddress(volume, version, file_id_t(1)); }), ENOENT);
  }
  // With offset 1, partition 0 runs from global 1 to the partition size + 1.
  EXPECT_TRUE(translator.SamePartition(global_ino_t(2), global_ino_t(kPartitionSize + 1)));
  // (size + 1 - 2) / size is 0 and (size + 2 - 2) / size is 1, so these neighbouring numbers lie
  // on either side of the border.
  EXPECT_FALSE(translator.SamePartition(global_ino_t(kPartitionSize + 1), global_ino_t(kPartitionSize + 2)));
}

TEST(MultiVolumeAddressTranslatorTest, AVolumeReplacedUnderItsNameGetsTheNextPartition) {
  MultiVolumeAddressTranslator translator = ClientTranslator(1);
  translator.UpdateVolumeMapping("data", "uuid-old", 0);
  // Partition 0, offset 1 and file id 9 give number 10. It is taken before the replacement, as a
  // kernel holding an old inode number would have it.
  const uint64_t old_number = translator.GetGlobalAddress("data", 0, file_id_t(9)).Get();
  ScopedLogCapture capture;
  translator.UpdateVolumeMapping("data", "uuid-new", 0);
  EXPECT_TRUE(capture.Contains("Volume data with UUID uuid-old has been replaced by a new volume "
                               "with the same name and UUID uuid-new"));
  // The name now leads to partition 1. Both partitions carry the name "data", so a name found by
  // resolving a number does not tell which of the two volumes it was.
  EXPECT_EQ(translator.GetGlobalAddress("data", 0, file_id_t(9)).Get(), kPartitionSize + 1 + 9);
  // The old volume's numbers still resolve, by its partition and its uuid,
  // and its registration is kept under "/DELETED/" + name + "/" + old uuid
  // with its partition index.
  EXPECT_EQ(Resolve(translator, old_number).volume_name, "data");
  EXPECT_EQ(translator.GetGlobalAddress("uuid-old", 0, file_id_t(9)).Get(), old_number);
  EXPECT_EQ(translator.GetGlobalAddress("/DELETED/data/uuid-old", 0, file_id_t(9)).Get(), old_number);
  EXPECT_EQ(translator.GetGlobalAddress("uuid-new", 0, file_id_t(9)).Get(), kPartitionSize + 1 + 9);
}

// The registry may list any name, also one that looks like a kept
// registration.  Partition indexes come from a counter, so such a name never
// makes an index be handed out twice.
TEST(MultiVolumeAddressTranslatorTest, ARegistryNameLikeAKeptRegistrationTakesNoPartitionTwice) {
  MultiVolumeAddressTranslator translator = ClientTranslator(1);
  translator.UpdateVolumeMapping("a", "uuid-1", 0);                  // partition 0
  translator.UpdateVolumeMapping("/DELETED/a/uuid-1", "uuid-x", 0);  // partition 1
  // Replacing uuid-1 calls for the key "/DELETED/a/uuid-1", which a real volume already holds. The
  // expectations below require that this volume keeps its name and partition 1, and that uuid-1
  // still leads to partition 0.
  translator.UpdateVolumeMapping("a", "uuid-2", 0);                  // partition 2
  translator.UpdateVolumeMapping("b", "uuid-3", 0);                  // partition 3
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"a", 2}, {"/DELETED/a/uuid-1", 1}, {"b", 3}, {"uuid-1", 0}, {"uuid-x", 1}};
  for (const auto& [volume, partition] : expected) {
    SCOPED_TRACE(volume);
    EXPECT_EQ(translator.GetGlobalAddress(volume, 0, file_id_t(1)).Get(),
              partition * kPartitionSize + 2);
  }
  for (uint64_t partition = 0; partition < 4; ++partition) {
    // Partitions 0 and 2 are both named "a": one for the replaced volume, one for its successor.
    EXPECT_EQ(Resolve(translator, partition * kPartitionSize + 2).volume_name,
              partition == 1 ? "/DELETED/a/uuid-1" : partition == 3 ? "b" : "a");
  }
  // A volume of that name replaced in turn keeps the old one's registration
  // apart from the name's.
  translator.UpdateVolumeMapping("/DELETED/a/uuid-1", "uuid-y", 0);  // partition 4
  // The name moves on to partition 4, while uuid-x keeps leading to partition 1.
  EXPECT_EQ(translator.GetGlobalAddress("/DELETED/a/uuid-1", 0, file_id_t(1)).Get(),
            4 * kPartitionSize + 2);
  EXPECT_EQ(translator.GetGlobalAddress("uuid-x", 0, file_id_t(1)).Get(), kPartitionSize + 2);
}

// A list that names two volumes alike, in turn, must not use up the table:
// a volume taking its name back gets back its partition.
TEST(MultiVolumeAddressTranslatorTest, AVolumeTakingItsNameBackGetsItsPartitionBack) {
  // Three partitions are few enough to expose waste: if each change of owner took a new one, the
  // first three calls would use them up and the fourth would throw ENOSPC. With reuse, ten calls
  // need two.
  MultiVolumeAddressTranslator translator(MultiVolumeAddressTranslator::kAddressSpaceMaximum, 3, 1);
  for (int round = 0; round < 5; ++round) {
    translator.UpdateVolumeMapping("twin", "uuid-1", 0);
    translator.UpdateVolumeMapping("twin", "uuid-2", 0);
  }
  const uint64_t size = translator.partition_size();
  // The last call of the last round was for uuid-2, so the name leads to partition 1: size + 1 +
  // 1.
  EXPECT_EQ(translator.GetGlobalAddress("twin", 0, file_id_t(1)).Get(), size + 2);
  EXPECT_EQ(translator.GetGlobalAddress("uuid-1", 0, file_id_t(1)).Get(), 2u);
  // Succeeds because the third partition is still free after all the rounds.
  translator.UpdateVolumeMapping("other", "uuid-3", 0);
  EXPECT_EQ(translator.GetGlobalAddress("other", 0, file_id_t(1)).Get(), 2 * size + 2);
}

TEST(MultiVolumeAddressTranslatorTest, ARegistrationBeyondTheLastPartitionIsRefused) {
  MultiVolumeAddressTranslator translator(MultiVolumeAddressTranslator::kAddressSpaceMaximum, 2, 1);
  translator.UpdateVolumeMapping("one", "uuid-1", 0);
  ScopedLogCapture capture;
  std::vector<dir::VolumeNameMapping> list(3);
  // Builds "one" (uuid-1), which is known already, then "vol-1" (uuid-2), which takes the last
  // free partition, then "vol-2" (uuid-3), for which none is left.
  for (int i = 0; i < 3; ++i) {
    list[i].set_uuid("uuid-" + std::to_string(i + 1));
    list[i].set_name(i == 0 ? "one" : "vol-" + std::to_string(i));
  }
  // The list registers what fits and skips the rest.
  translator.UpdateVolumeMappings(list);
  EXPECT_EQ(capture.Count("No inode numbers left for volume vol-2 (uuid-3): all 2 partitions are taken"), 1);
  EXPECT_EQ(translator.GetGlobalAddress("vol-1", 0, file_id_t(1)).Get(),
            translator.partition_size() + 2);
  EXPECT_EQ(ErrnoOf([&] { translator.GetGlobalAddress("vol-2", 0, file_id_t(1)); }), ENOENT);
  // The same volume that the list skipped with a log line makes the single registration throw, so
  // its caller learns of the full table.
  EXPECT_EQ(ErrnoOf([&] { translator.UpdateVolumeMapping("vol-2", "uuid-3", 0); }), ENOSPC);
  // A volume known already needs no partition.
  translator.UpdateVolumeMapping("one", "uuid-1", 0);
}

TEST(MultiVolumeAddressTranslatorTest, TracksWhetherAWholeListWasApplied) {
  MultiVolumeAddressTranslator translator = ClientTranslator(1);
  // The changed flag starts out true, yet a refresh is needed: the flag alone does not count while
  // no volume is registered.
  EXPECT_TRUE(translator.MappingNeedsRefresh());  // nothing registered
  EXPECT_TRUE(translator.TakeMappingChanged());
  EXPECT_FALSE(translator.TakeMappingChanged());
  translator.UpdateVolumeMapping("single", "uuid-s", 0);
  // A single registration must not raise the flag, since it says nothing about the other volumes
  // of the registry.
  EXPECT_FALSE(translator.TakeMappingChanged());
  EXPECT_TRUE(translator.MappingNeedsRefresh());

  std::vector<dir::VolumeNameMapping> list(1);
  list[0].set_uuid("uuid-l");
  list[0].set_name("listed");
  translator.UpdateVolumeMappings(list);
  // Both conditions now hold: a whole list was applied and not yet taken, and volumes are
  // registered.
  EXPECT_FALSE(translator.MappingNeedsRefresh());
  EXPECT_EQ(translator.GetGlobalAddress("listed", 0, file_id_t(1)).Get(), kPartitionSize + 2);
  EXPECT_TRUE(translator.TakeMappingChanged());
  EXPECT_FALSE(translator.TakeMappingChanged());
  // Taking the flag makes a refresh due again although both volumes are still registered.
  EXPECT_TRUE(translator.MappingNeedsRefresh());
}

TEST(MultiVolumeAddressTranslatorTest, SwapsTheMountsStartingDirectoryWithTheKernelsRoot) {
  MultiVolumeAddressTranslator translator = ClientTranslator(0);
  EXPECT_EQ(translator.TranslateInodeFromFuse(1), 1u);
  translator.SetFuseRootInode(77);
  // The kernel's 1 becomes 77 on the way in and 77 becomes 1 on the way out; an unrelated number
  // such as 5 passes both ways unchanged.
  EXPECT_EQ(translator.TranslateInodeFromFuse(1), 77u);
  EXPECT_EQ(translator.TranslateInodeToFuse(77), 1u);
  EXPECT_EQ(translator.TranslateInodeFromFuse(5), 5u);
  EXPECT_EQ(translator.TranslateInodeToFuse(5), 5u);
}

// Readers resolve numbers while partitions are added: each sees a partition
// either unnamed (ESTALE) or with its whole name.
TEST(MultiVolumeAddressTranslatorTest, ReadersSeeEachPartitionUnnamedOrWhole) {
  MultiVolumeAddressTranslator translator = ClientTranslator(1);
  constexpr int kVolumes = 200;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // The readers share the volumes out by remainder: reader 1 polls 1, 5, 9 and so on up to
        // 197. Together they cover all 200 partitions while these are being named.
        for (int p = r; p < kVolumes; p += 4) {
          // Offset 1 and file id 3 in partition p. The expected name "volume-p" relies on a single
          // writer registering the volumes in order.
          const uint64_t global = static_cast<uint64_t>(p) * kPartitionSize + 1 + 3;
          try {
            const Resolved resolved = Resolve(translator, global);
            if (resolved.volume_name != "volume-" + std::to_string(p) ||
                resolved.file_id != file_id_t(3)) {
              ++wrong;
            }
          } catch (const PosixErrorException& error) {
            // ESTALE is the one error allowed here, meaning not yet named. An exception of another
            // type would leave the thread function and end the process.
            if (error.posix_errno() != ESTALE) ++wrong;
          }
          try {
            translator.GetGlobalAddress("uuid-" + std::to_string(p), 0, file_id_t(3));
          } catch (const PosixErrorException& error) {
            // The lookup by uuid goes through the locked maps instead of the lock-free table, so
            // its error for a volume not yet registered is ENOENT.
            if (error.posix_errno() != ENOENT) ++wrong;
          }
        }
      }
    });
  }
  for (int p = 0; p < kVolumes; ++p) {
    translator.UpdateVolumeMapping("volume-" + std::to_string(p), "uuid-" + std::to_string(p), 0);
  }
  done = true;
  // The threads use the translator and the counters by reference, so they have to end before these
  // locals are destroyed.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

using MultiVolumeAddressTranslatorDeathTest = ::testing::Test;

TEST(MultiVolumeAddressTranslatorDeathTest, OutputsAndTheClientsOwnParametersAreRequired) {
  MultiVolumeAddressTranslator translator = ClientTranslator(1);
  // Names partition 0, so that number 2 would resolve and the null output is the one thing wrong
  // in the calls below.
  translator.UpdateVolumeMapping("v", "u", 0);
  std::string name;
  int64_t version = 0;
  file_id_t file_id;
  EXPECT_DEATH(translator.GetPartitionedAddress(global_ino_t(2), nullptr, &version, &file_id),
               "volume_name != nullptr");
  EXPECT_DEATH(translator.GetPartitionedAddress(global_ino_t(2), &name, nullptr, &file_id),
               "snapshot_version != nullptr");
  EXPECT_DEATH(translator.GetPartitionedAddress(global_ino_t(2), &name, &version, nullptr),
               "partitioned_address != nullptr");
  // 65,537 is one above the largest partition count and 2 one above the largest offset; the other
  // arguments are valid, so each message can be tied to one check.
  EXPECT_DEATH(MultiVolumeAddressTranslator(UINT64_MAX, 65'537, 0), "partition count 65537");
  EXPECT_DEATH(MultiVolumeAddressTranslator(UINT64_MAX, 16, 2), "offset 2");
}

}  // namespace
}  // namespace velmora
