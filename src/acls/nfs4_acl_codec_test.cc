#include "acls/nfs4_acl_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acls/acl_test_rows.h"

namespace velmora::acls {
namespace {

using test_rows::AceRow;
using test_rows::AclOf;
using test_rows::kA;
using test_rows::kD;
using test_rows::Rows;

std::string Words(std::initializer_list<uint32_t> words) {
  std::string out;
  for (const uint32_t word : words) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((word >> shift) & 0xff));
    }
  }
  return out;
}

// ALLOW OWNER@ 0x1e019f, DENY "alice" (five bytes, padded to eight) with
// flags 0x4b, ALLOW GROUP@ with every permission bit.
const std::string kThreeAces =
    Words({3}) + Words({0, 0, 0x1e019f, 6}) + std::string("OWNER@\0\0", 8) +
    Words({1, 0x4b, 0x1, 5}) + std::string("alice\0\0\0", 8) +
    Words({0, 64, 0xffffffff, 6}) + std::string("GROUP@\0\0", 8);
const std::vector<AceRow> kThreeAceRows = {
    {"OWNER@", kA, 0, 0x1e019f}, {"alice", kD, 0x4b, 0x1}, {"GROUP@", kA, 64, 0xffffffff}};

// Decodes from a heap block of exactly the attribute's size, so that
// AddressSanitizer reports any read past it.
bool DecodeExact(const std::string& attribute, pbrpc::AccessControlList* acl) {
  const std::unique_ptr<char[]> exact(new char[attribute.size()]);
  attribute.copy(exact.get(), attribute.size());
  return DecodeNfs4Acl(std::string_view(exact.get(), attribute.size()), acl);
}

TEST(Nfs4AclCodecTest, EncodesTheXdrLayout) {
  const pbrpc::AccessControlList acl = AclOf(kThreeAceRows);
  EXPECT_EQ(EncodeNfs4Acl(acl), kThreeAces);
  EXPECT_EQ(Nfs4AclSize(acl), kThreeAces.size());
  EXPECT_EQ(EncodeNfs4Acl(pbrpc::AccessControlList()), Words({0}));
  EXPECT_EQ(Nfs4AclSize(pbrpc::AccessControlList()), 4u);
  // A who text of a multiple of four takes no padding.
  EXPECT_EQ(EncodeNfs4Acl(AclOf({{"EVERYONE@ANONYMOUS", kA, 0, 0x1}})),
            Words({1, 0, 0, 1, 18}) + std::string("EVERYONE@ANONYMOUS\0\0", 20));
  EXPECT_EQ(EncodeNfs4Acl(AclOf({{"dave", kD, 0, 0x2}})), Words({1, 1, 0, 2, 4}) + "dave");
}

// The size query answers the length of the value a read then returns: a
// reader that checks what it got against what it was told (or allocates
// exactly that) must not find a shorter value.
TEST(Nfs4AclCodecTest, EmptyPrincipalsAreLeftOutAndNotCounted) {
  pbrpc::AccessControlList acl = AclOf({{"", kA, 0, 0x1}, {"bob", kA, 0, 0x1}});
  // A principal that ends at a zero byte at once is as empty.
  acl.add_entries()->set_principal(std::string("\0x", 2));
  EXPECT_EQ(EncodeNfs4Acl(acl), Words({1, 0, 0, 1, 3}) + std::string("bob\0", 4));
  EXPECT_EQ(Nfs4AclSize(acl), 4u + 20);
  // Only empty principals: the value is the bare count.
  const pbrpc::AccessControlList empty_only = AclOf({{"", kD, 0, 0x2}, {"", kA, 0, 0x1}});
  EXPECT_EQ(EncodeNfs4Acl(empty_only), Words({0}));
  EXPECT_EQ(Nfs4AclSize(empty_only), 4u);
  // A principal cut at a zero byte counts its text before it only.
  pbrpc::AccessControlList cut;
  cut.add_entries()->set_principal(std::string("carol\0tail", 10));
  EXPECT_EQ(Nfs4AclSize(cut), EncodeNfs4Acl(cut).size());
  EXPECT_EQ(Nfs4AclSize(cut), 4u + 16 + 8);
}

TEST(Nfs4AclCodecTest, DecodesWellFormedAttributes) {
  struct Case {
    const char* what;
    std::string attribute;
    std::vector<AceRow> entries;
  };
  const Case cases[] = {
      {"three ACEs", kThreeAces, kThreeAceRows},
      {"no ACEs", Words({0}), {}},
      {"no ACEs and trailing bytes", Words({0}) + "xyz", {}},
      {"bytes behind the counted ACEs", kThreeAces + Words({0, 0, 1, 1}) + "zzzz", kThreeAceRows},
      {"a who text ends at its first zero byte",
       Words({1, 0, 64, 0x9, 8}) + std::string("ad\0m\0\0\0\0", 8), {{"ad", kA, 64, 0x9}}},
      {"padding bytes are not looked at", Words({1, 0, 0, 0x1, 1}) + "bXYZ", {{"b", kA, 0, 0x1}}},
      {"an empty who text followed by more bytes", Words({1, 0, 0, 0x1, 0}) + "?", {{"", kA, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::AccessControlList acl;
    ASSERT_TRUE(DecodeExact(c.attribute, &acl));
    EXPECT_EQ(Rows(acl), c.entries);
  }
}

TEST(Nfs4AclCodecTest, RefusesMalformedAttributesAndKeepsTheOutput) {
  struct Case {
    const char* what;
    std::string attribute;
  };
  const Case cases[] = {
      {"empty", ""},
      {"shorter than the count", Words({0}).substr(0, 3)},
      {"fewer ACEs than counted", Words({2, 0, 0, 0x1, 4}) + "dave"},
      {"a count near 2^32", Words({0xffffffff, 0, 0, 0x1, 4}) + "dave"},
      {"an ACE of 16 bytes with nothing behind it", Words({1, 0, 0, 0x1, 0})},
      {"a who text longer than the rest", Words({1, 0, 0, 0x1, 5}) + "dave"},
      {"a who text missing its padding", Words({1, 0, 0, 0x1, 5}) + "alice"},
      {"a who length near 2^32", Words({1, 0, 0, 0x1, 0xffffffff}) + "dave"},
      {"a who length that rounds to zero in 32 bits", Words({1, 0, 0, 0x1, 0xfffffffd}) + "dave"},
      {"a who length one past the rest", Words({1, 0, 0, 0x1, 9}) + "12345678"},
      {"ACE type 2", Words({1, 2, 0, 0x1, 4}) + "dave"},
      {"ACE type 3", Words({1, 3, 0, 0x1, 4}) + "dave"},
      {"a bad ACE after good ones", kThreeAces.substr(0, 3) + '\4' + kThreeAces.substr(4) +
                                        Words({3, 0, 1, 4}) + "dave"},
      {"cut inside the last ACE", kThreeAces.substr(0, kThreeAces.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::AccessControlList acl = AclOf({{"kept", kA, 0, 0x1}});
    EXPECT_FALSE(DecodeExact(c.attribute, &acl));
    EXPECT_EQ(Rows(acl), (std::vector<AceRow>{{"kept", kA, 0, 0x1}}));
  }
  EXPECT_FALSE(DecodeNfs4Acl(kThreeAces, nullptr));
}

// Random, truncated and length-corrupted attributes: each decodes to false
// or to entries that encode back into an attribute decoding to the same
// entries, and never reads outside its bytes.
TEST(Nfs4AclCodecTest, SurvivesDamagedAttributes) {
  std::mt19937 random(0x4e465334);
  const auto pick = [&random](uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random);
  };
  const char* const principals[] = {"OWNER@", "GROUP@", "EVERYONE@", "alice", "a", "staff@T",
                                    "EVERYONE@ANONYMOUS", "bob"};
  int decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    pbrpc::AccessControlList original;
    const uint32_t count = pick(6);
    for (uint32_t i = 0; i < count; ++i) {
      AppendAce(&original, principals[pick(8)], pick(2) == 0 ? kAllowAce : kDenyAce, pick(128),
                static_cast<uint32_t>(random()));
    }
    std::string attribute = EncodeNfs4Acl(original);
    switch (round % 4) {
      case 0:  // cut anywhere
        attribute.resize(pick(static_cast<uint32_t>(attribute.size()) + 1));
        break;
      case 1: {  // one word replaced: a count, a type or a length gone wrong
        const uint32_t words = static_cast<uint32_t>(attribute.size() / 4);
        const uint32_t values[] = {0xffffffff, 0xfffffffd, 0x80000000, pick(64), 2,
                                   static_cast<uint32_t>(random())};
        attribute.replace(pick(words) * 4, 4, Words({values[pick(6)]}));
        break;
      }
      case 2:  // random bytes
        attribute.resize(pick(96));
        for (char& c : attribute) c = static_cast<char>(pick(256));
        if (attribute.size() >= 4) attribute.replace(0, 4, Words({pick(8)}));
        break;
      default:  // flipped bits
        for (int flips = 0; flips < 3 && !attribute.empty(); ++flips) {
          attribute[pick(static_cast<uint32_t>(attribute.size()))] ^=
              static_cast<char>(1 << pick(8));
        }
        break;
    }
    pbrpc::AccessControlList acl;
    if (!DecodeExact(attribute, &acl)) {
      EXPECT_EQ(acl.entries_size(), 0);
      continue;
    }
    ++decoded;
    ASSERT_LE(acl.entries_size(), static_cast<int>(attribute.size() / 16));
    std::vector<AceRow> rows = Rows(acl);
    std::erase_if(rows, [](const AceRow& row) { return row.principal.empty(); });
    pbrpc::AccessControlList again;
    ASSERT_TRUE(DecodeExact(EncodeNfs4Acl(acl), &again));
    EXPECT_EQ(Rows(again), rows);
    EXPECT_EQ(Nfs4AclSize(acl), EncodeNfs4Acl(acl).size());
  }
  // The damage left a fair share decodable, so both outcomes were checked.
  EXPECT_GT(decoded, 400);
}

}  // namespace
}  // namespace velmora::acls
