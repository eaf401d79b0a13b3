/*
 * Checks how a verbs table is loaded from real shared libraries, installed and replaced, and
 * checks the functions that name opcodes and statuses. The loading tests use the machine's own
 * libibverbs, a name that does not exist and two libraries from the build. Whether a library is
 * still loaded is read from the process's memory map. A fixture removes the installed table after
 * each of its tests, so none reaches the next; the name tests need no table.
 */
#include "rdma/ibverbs_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/log_capture.h"

namespace velmora::rdma {
namespace {

// The test libraries' paths, from the build.
constexpr const char* kLibraryWithoutLastEntry = VELMORA_TEST_IBVERBS_WITHOUT_LAST_ENTRY_PATH;
constexpr const char* kCompleteLibrary = VELMORA_TEST_IBVERBS_COMPLETE_PATH;

// The mappings of `path` in this process: one per loaded library file,
// however many handles are open on it.
bool IsMapped(const std::string& path) {
  // If the file cannot be opened the loop sees no line and the answer is false.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path is the last field of a maps line, so the tail is compared. The size check comes
    // first because the subtraction would wrap on a shorter line.
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return true;
    }
  }
  return false;
}

// Leaves no table installed, whatever the test did.
class IbVerbsTest : public ::testing::Test {
 protected:
  // With no table installed this swaps null for null.
  ~IbVerbsTest() override { IbVerbs::Set(nullptr); }
};

TEST_F(IbVerbsTest, TheInstalledLibraryResolvesEveryEntryAndFindsNoDevice) {
  std::unique_ptr<IbVerbs> table = IbVerbs::Load();
  ASSERT_NE(table, nullptr);
  // In table order, so the index in a failure message leads to the entry. Load already fails on a
  // missing symbol; a null here would mean a member the constructor does not resolve.
  const void* entries[] = {
      reinterpret_cast<const void*>(table->ibv_get_cq_event),
      reinterpret_cast<const void*>(table->ibv_ack_cq_events),
      reinterpret_cast<const void*>(table->ibv_modify_qp),
      reinterpret_cast<const void*>(table->ibv_query_gid),
      reinterpret_cast<const void*>(table->ibv_get_device_name),
      reinterpret_cast<const void*>(table->ibv_create_comp_channel),
      reinterpret_cast<const void*>(table->ibv_destroy_comp_channel),
      reinterpret_cast<const void*>(table->ibv_get_device_list),
      reinterpret_cast<const void*>(table->ibv_free_device_list),
      reinterpret_cast<const void*>(table->ibv_open_device),
      reinterpret_cast<const void*>(table->ibv_close_device),
      reinterpret_cast<const void*>(table->ibv_query_device),
      reinterpret_cast<const void*>(table->ibv_alloc_pd),
      reinterpret_cast<const void*>(table->ibv_dealloc_pd),
      reinterpret_cast<const void*>(table->ibv_create_cq),
      reinterpret_cast<const void*>(table->ibv_destroy_cq),
      reinterpret_cast<const void*>(table->ibv_create_qp),
      reinterpret_cast<const void*>(table->ibv_query_qp),
      reinterpret_cast<const void*>(table->ibv_destroy_qp),
      reinterpret_cast<const void*>(table->ibv_query_port),
      reinterpret_cast<const void*>(table->ibv_reg_mr),
      reinterpret_cast<const void*>(table->ibv_dereg_mr),
      reinterpret_cast<const void*>(table->ibv_create_srq),
      reinterpret_cast<const void*>(table->ibv_destroy_srq),
      reinterpret_cast<const void*>(table->ibv_wc_status_str),
  };
  for (size_t i = 0; i < std::size(entries); ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  // The library's own status texts, not the fake's.
  EXPECT_STRNE(table->ibv_wc_status_str(IBV_WC_SUCCESS), "IBV_WC_SUCCESS");
  // This machine has no RDMA device: the library answers with no list (or
  // an empty one).
  int count = -1;
  ibv_device** devices = table->ibv_get_device_list(&count);
  // count began at -1, so finding 0 shows that the library wrote it. An empty list is still an
  // allocation and has to be freed.
  if (devices != nullptr) {
    EXPECT_EQ(count, 0);
    table->ibv_free_device_list(devices);
  }
}

TEST_F(IbVerbsTest, AMissingLibraryIsOneErrorLine) {
  ScopedLogCapture capture;
  EXPECT_EQ(IbVerbs::Load("libvelmora-no-such-verbs.so.1"), nullptr);
  EXPECT_EQ(capture.Count("Failed to load library libvelmora-no-such-verbs.so.1"), 1);
  // Load hands its result to the caller and leaves the installed table alone.
  EXPECT_EQ(IbVerbs::Get(), nullptr);
}

TEST_F(IbVerbsTest, ALibraryWithoutTheLastEntryFailsAsAWholeAndIsClosed) {
  ScopedLogCapture capture;
  EXPECT_EQ(IbVerbs::Load(kLibraryWithoutLastEntry), nullptr);
  // The 24 lookups before it succeeded; the last one is the one reported.
  EXPECT_EQ(capture.Count("Failed to resolve function ibv_wc_status_str: "), 1);
  // The shorter text matches a failure for any entry, so the lookups stopped at the first one.
  EXPECT_EQ(capture.Count("Failed to resolve function"), 1);
  // The constructor's exception destroys the library member it had already taken, which closes the
  // file before Load returns null.
  EXPECT_FALSE(IsMapped(kLibraryWithoutLastEntry));
}

TEST_F(IbVerbsTest, SetClosesTheLibraryOfTheTableItReplaces) {
  // The last check means something only if nobody else has this file loaded at the start.
  ASSERT_FALSE(IsMapped(kCompleteLibrary));
  std::unique_ptr<IbVerbs> first = IbVerbs::Load(kCompleteLibrary);
  ASSERT_NE(first, nullptr);
  // Kept for the comparison below, since the move leaves first empty.
  IbVerbs* first_table = first.get();
  IbVerbs::Set(std::move(first));
  EXPECT_EQ(IbVerbs::Get(), first_table);

  // A second open of the same file shares the existing mapping and adds a handle, so the file now
  // stays loaded until both tables are gone.
  std::unique_ptr<IbVerbs> second = IbVerbs::Load(kCompleteLibrary);
  ASSERT_NE(second, nullptr);
  IbVerbs* second_table = second.get();
  // Destroys the first table, so first_table must not be followed from here on.
  IbVerbs::Set(std::move(second));
  EXPECT_EQ(IbVerbs::Get(), second_table);
  EXPECT_TRUE(IsMapped(kCompleteLibrary));

  // Only the second table's handle is left: removing it unloads the file.
  IbVerbs::Set(nullptr);
  EXPECT_EQ(IbVerbs::Get(), nullptr);
  // A handle leaked when the first table was replaced would keep the file mapped here.
  EXPECT_FALSE(IsMapped(kCompleteLibrary));
}

TEST(WcNamesTest, OpcodeAndStatusNames) {
  // 128 and 129 are written as numbers to pin the values of the receive opcodes. 8 and 130 lie
  // just past the two runs of named opcodes.
  const std::pair<int, std::string> opcodes[] = {
      {IBV_WC_SEND, "IBV_WC_SEND"},
      {IBV_WC_RDMA_READ, "IBV_WC_RDMA_READ"},
      {IBV_WC_TSO, "IBV_WC_TSO"},
      {128, "IBV_WC_RECV"},
      {129, "IBV_WC_RECV_RDMA_WITH_IMM"},
      {8, "unknown (8)"},
      {130, "unknown (130)"},
      {-1, "unknown (-1)"},
  };
  for (const auto& [opcode, name] : opcodes) EXPECT_EQ(WcOpcodeName(opcode), name) << opcode;

  // The name table has 22 entries, so 21 is its last index and 22 the first one outside. A name
  // lost in the middle would shift the later ones and fail here.
  const std::pair<int, std::string> statuses[] = {
      {0, "IBV_WC_SUCCESS"},
      {4, "IBV_WC_LOC_PROT_ERR"},
      {5, "IBV_WC_WR_FLUSH_ERR"},
      {10, "IBV_WC_REM_ACCESS_ERR"},
      {12, "IBV_WC_RETRY_EXC_ERR"},
      {21, "IBV_WC_GENERAL_ERR"},
      {22, "<unknown ibv_wc_status value>"},
      {31, "<unknown ibv_wc_status value>"},
  };
  // 31 is the largest value the enumeration's five bits can represent, so the cast stays defined
  // for each row.
  for (const auto& [status, name] : statuses) {
    EXPECT_EQ(DoWcStatusStr(static_cast<ibv_wc_status>(status)), name) << status;
  }
}

}  // namespace
}  // namespace velmora::rdma
