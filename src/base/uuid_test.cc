/*
 * Checks the UUID text functions against fixed texts and values, then against each other: random
 * UUIDs must pass IsUuid, and converted values must give their text back. The tests also hold down
 * what the conversion tolerates, an unchecked middle dash and trailing text, and what ends the
 * process.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora {
namespace {

TEST(UuidTest, OnlyCanonicalLowercaseTextIsAUuid) {
  // IsUuid is stricter than the conversion: it refuses the special identifier, capitals and a
  // trailing newline.
  const struct {
    const char* text;
    bool is_uuid;
  } kCases[] = {
      {"0123abcd-4567-89ef-0123-456789abcdef", true},
      {"00000000-0000-0000-0000-000000000001", true},
      {"::MULTI-VOLUME::", false},
      {"", false},
      {"0123ABCD-4567-89EF-0123-456789ABCDEF", false},
      {"0123abcd-4567-89ef-0123-456789abcdef\n", false},
      {"0123abcd-4567-89ef-0123-456789abcde", false},
      {"x0123abcd-4567-89ef-0123-456789abcdef", false},
      {"0123abcd+4567-89ef-0123-456789abcdef", false},
      {"0123abcd-4567-89ef-0123-456789abcdeg", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsUuid(c.text), c.is_uuid) << c.text;
  }
}

TEST(UuidTest, ConversionsAreInverse) {
  const Uint128 value = ConvertUuidToUint128("0123abcd-4567-89ef-fedc-ba9876543210");
  EXPECT_EQ(value.high, 0x0123abcd456789efULL);
  EXPECT_EQ(value.low, 0xfedcba9876543210ULL);
  EXPECT_EQ(ConvertUint128ToUuid(value), "0123abcd-4567-89ef-fedc-ba9876543210");
  EXPECT_EQ(ConvertUint128ToUuid({0, 0}), "00000000-0000-0000-0000-000000000000");
  // Different halves show that neither is swapped and that small values keep their leading zeros.
  EXPECT_EQ(ConvertUint128ToUuid({~0ULL, 2}), "ffffffff-ffff-ffff-0000-000000000002");
  // The dash between the halves is not looked at.
  EXPECT_EQ(ConvertUuidToUint128("0123abcd-4567-89ef+fedc-ba9876543210"), value);
  // Only the first 36 characters count.
  EXPECT_EQ(ConvertUuidToUint128("0123abcd-4567-89ef-fedc-ba9876543210-and-more"), value);
}

TEST(UuidTest, MultiVolumeIdentifier) {
  EXPECT_EQ(ConvertUuidToUint128("::MULTI-VOLUME::"), (Uint128{0, 1}));
  EXPECT_EQ(ConvertUint128ToUuid({0, 1}), "::MULTI-VOLUME::");
  // Its UUID text converts to (0, 1) and so comes back as the special text.
  EXPECT_EQ(ConvertUuidToUint128("00000000-0000-0000-0000-000000000001"), (Uint128{0, 1}));
}

TEST(UuidTest, RandomUuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string uuid = GenerateRandomUuid();
    // Stops the test on a malformed text, since the next checks index into it.
    ASSERT_TRUE(IsUuid(uuid)) << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    // The top two bits of this digit are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    // The second member of the result is false if the text was there before.
    EXPECT_TRUE(seen.insert(uuid).second) << uuid;
  }
}

TEST(UuidDeathTest, MisplacedDashOrShortTextIsFatal) {
  // Position 8 holds '0' where the dash belongs. The pattern is a regular expression, hence the
  // escaped brackets.
  EXPECT_DEATH(ConvertUuidToUint128("0123abcd04567-89ef-fedc-ba9876543210"),
               "Assertion has failed uuid\\[i\\] == '-'");
  // The length check has to fire first, before any position beyond the end is read.
  EXPECT_DEATH(ConvertUuidToUint128("0123abcd-4567"), "Assertion has failed strnlen");
}

}  // namespace
}  // namespace velmora
