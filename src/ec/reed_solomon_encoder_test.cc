/*
 * Checks the coder's three operations against each other and against a byte-wise reference over
 * several geometries. Encode must match ReferenceParity, EncodeUpdate over the data blocks must
 * sum to the same parity, and Repair must bring back each set of at most m erased blocks and
 * refuse m + 1 of them without touching a buffer. The tests fill an RsBlockRow, hand its pointers
 * to the coder and compare whole rows, so a stray write into another block of the row shows as
 * well. The random generators have fixed seeds, which makes a failure repeatable.
 */
#include "ec/reed_solomon_encoder.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

// The blocks of one block row: k data blocks, then m parity blocks.
struct RsBlockRow {
  RsBlockRow(int32_t k, int32_t m, int32_t block_size)
      : k(k), m(m), blocks(static_cast<size_t>(k + m), std::vector<uint8_t>(static_cast<size_t>(block_size))) {}

  // The pointers lead into this row's own buffers, so a copied row needs its own call, and
  // resizing `blocks` invalidates them.
  std::vector<uint8_t*> DataPointers() {
    std::vector<uint8_t*> pointers;
    for (int32_t i = 0; i < k; ++i) pointers.push_back(blocks[static_cast<size_t>(i)].data());
    return pointers;
  }
  std::vector<uint8_t*> ParityPointers() {
    std::vector<uint8_t*> pointers;
    for (int32_t i = k; i < k + m; ++i) pointers.push_back(blocks[static_cast<size_t>(i)].data());
    return pointers;
  }

  int32_t k;
  int32_t m;
  std::vector<std::vector<uint8_t>> blocks;
};

void FillRandom(std::vector<uint8_t>* block, std::mt19937* random) {
  for (uint8_t& byte : *block) byte = static_cast<uint8_t>((*random)());
}

// The parity of the Cauchy code, byte by byte with the library's scalar
// field operations: parity row p of block column j is 1 / ((k + p) xor j).
// Independent of the table-driven path the coder runs.
std::vector<std::vector<uint8_t>> ReferenceParity(const RsBlockRow& row) {
  const size_t size = row.blocks[0].size();
  std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(row.m), std::vector<uint8_t>(size));
  for (int32_t p = 0; p < row.m; ++p) {
    for (int32_t j = 0; j < row.k; ++j) {
      // Row k + p is at least k and column j is less than k, so the xor is never 0 and the inverse
      // exists. With k = 4, p = 1 and j = 3 the coefficient is the inverse of 5 xor 3 = 6.
      const uint8_t coefficient = gf_inv(static_cast<uint8_t>((row.k + p) ^ j));
      const std::vector<uint8_t>& data = row.blocks[static_cast<size_t>(j)];
      // Addition in GF(2^8) is xor, so the products of the k columns accumulate on the zeroed
      // parity in any order.
      for (size_t n = 0; n < size; ++n) parity[static_cast<size_t>(p)][n] ^= gf_mul(coefficient, data[n]);
    }
  }
  return parity;
}

// Bit n of the mask stands for block n. Walking up from bit 0 gives the ascending list without
// duplicates that Repair asks for: 0b100110 gives 1, 2, 5, and mask 0 gives an empty list.
vl::vector<int> BlocksOfMask(uint32_t mask) {
  vl::vector<int> blocks;
  for (int block = 0; mask >> block != 0; ++block) {
    if ((mask >> block & 1) != 0) blocks.push_back(block);
  }
  return blocks;
}

std::string Names(const vl::vector<int>& blocks) {
  std::string text;
  for (int block : blocks) text += std::to_string(block) + " ";
  return text;
}

struct RsGeometry {
  int32_t k;
  int32_t m;
  int32_t block_size;
};

// 4133 bytes run the vector kernels and their byte tail; 1 byte only the
// tail.
constexpr RsGeometry kRsGeometries[] = {{4, 2, 4133}, {3, 2, 4133}, {6, 3, 4133}, {8, 3, 4133}, {4, 2, 1}};

TEST(ReedSolomonEncoderTest, ParityIsTheCauchyCodesAndUpdatesSumToIt) {
  for (const RsGeometry& geometry : kRsGeometries) {
    SCOPED_TRACE(std::to_string(geometry.k) + "+" + std::to_string(geometry.m) + " of " +
                 std::to_string(geometry.block_size));
    ReedSolomonEncoder coder(geometry.k, geometry.m, geometry.block_size);
    RsBlockRow row(geometry.k, geometry.m, geometry.block_size);
    std::mt19937 random(static_cast<uint32_t>(geometry.k * 100 + geometry.m));
    for (auto& block : row.blocks) FillRandom(&block, &random);  // stale parity is overwritten

    coder.Encode(row.DataPointers(), row.ParityPointers());
    const std::vector<std::vector<uint8_t>> reference = ReferenceParity(row);
    for (int32_t p = 0; p < geometry.m; ++p) {
      EXPECT_EQ(row.blocks[static_cast<size_t>(geometry.k + p)], reference[static_cast<size_t>(p)]) << "parity " << p;
    }

    // EncodeUpdate adds to what the parity holds, so the copy starts from zeroed parity while the
    // row keeps Encode's result for the comparison.
    RsBlockRow updated = row;
    for (int32_t p = geometry.k; p < geometry.k + geometry.m; ++p) {
      std::fill(updated.blocks[static_cast<size_t>(p)].begin(), updated.blocks[static_cast<size_t>(p)].end(), 0);
    }
    for (int32_t i = 0; i < geometry.k; ++i) {
      coder.EncodeUpdate(i, updated.blocks[static_cast<size_t>(i)].data(), updated.ParityPointers());
    }
    EXPECT_EQ(updated.blocks, row.blocks);
  }
}

TEST(ReedSolomonEncoderTest, EverySetOfAtMostMErasuresRestoresAndOneMoreWritesNothing) {
  for (const RsGeometry& geometry : kRsGeometries) {
    SCOPED_TRACE(std::to_string(geometry.k) + "+" + std::to_string(geometry.m));
    ReedSolomonEncoder coder(geometry.k, geometry.m, geometry.block_size);
    RsBlockRow encoded(geometry.k, geometry.m, geometry.block_size);
    std::mt19937 random(7);
    for (int32_t i = 0; i < geometry.k; ++i) FillRandom(&encoded.blocks[static_cast<size_t>(i)], &random);
    coder.Encode(encoded.DataPointers(), encoded.ParityPointers());

    int repaired_sets = 0;
    for (uint32_t mask = 0; mask < 1u << (geometry.k + geometry.m); ++mask) {
      const int erased_count = std::popcount(mask);
      // One erasure beyond m is the refused case; larger sets are skipped.
      if (erased_count > geometry.m + 1) continue;
      const vl::vector<int> erased = BlocksOfMask(mask);
      RsBlockRow damaged = encoded;
      // The erased buffers get a pattern that differs from block to block, so that swapped or
      // unwritten outputs stand out from the encoded row.
      for (int block : erased) {
        std::fill(damaged.blocks[static_cast<size_t>(block)].begin(), damaged.blocks[static_cast<size_t>(block)].end(),
                  static_cast<uint8_t>(0xA5 + block));
      }
      // Taken after the damage, since a refused Repair has to leave even the pattern bytes as they
      // are.
      const RsBlockRow before = damaged;
      const bool repaired = coder.Repair(erased, damaged.DataPointers(), damaged.ParityPointers());
      if (erased_count > geometry.m) {
        EXPECT_FALSE(repaired) << Names(erased);
        EXPECT_EQ(damaged.blocks, before.blocks) << Names(erased);
      } else {
        ASSERT_TRUE(repaired) << Names(erased);
        // The empty set writes nothing, and so equals the encoded row too.
        ASSERT_EQ(damaged.blocks, encoded.blocks) << Names(erased);
        ++repaired_sets;
      }
    }
    // Counts the sets apart from the loop above, so that a set skipped there by mistake fails the
    // test. For 4+2 it is 1 + 6 + 15 = 22.
    int expected_sets = 0;
    for (uint32_t mask = 0; mask < 1u << (geometry.k + geometry.m); ++mask) {
      expected_sets += std::popcount(mask) <= geometry.m ? 1 : 0;
    }
    EXPECT_EQ(repaired_sets, expected_sets);
  }
}

TEST(ReedSolomonEncoderTest, EmptyErasureListWritesNothing) {
  ReedSolomonEncoder coder(4, 2, 64);
  RsBlockRow row(4, 2, 64);
  std::mt19937 random(3);
  for (auto& block : row.blocks) FillRandom(&block, &random);  // parity deliberately wrong
  const RsBlockRow before = row;
  // A Repair that recomputed parity even for no erasures would replace the random parity and fail
  // the comparison.
  EXPECT_TRUE(coder.Repair({}, row.DataPointers(), row.ParityPointers()));
  EXPECT_EQ(row.blocks, before.blocks);
}

TEST(ReedSolomonEncoderDeathTest, UnsortedErasureListIsFatal) {
  ReedSolomonEncoder coder(4, 2, 64);
  RsBlockRow row(4, 2, 64);
  // Both numbers are valid for 4+2 and two erasures are within m, which leaves the order as the
  // reason to die. The text is matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(coder.Repair({5, 1}, row.DataPointers(), row.ParityPointers()),
               "Assertion has failed std::is_sorted\\(erased_blocks.cbegin\\(\\), erased_blocks.cend\\(\\)\\): "
               "Repair requires list of erased_blocks to be sorted.");
}

}  // namespace
}  // namespace velmora
