/*
 * Checks the packet format from four sides: where each field lies, where the direct part starts,
 * which packets IsValid turns away, and what ToString prints. The validation and printing tests go
 * through tables of cases and build each packet with ReceivedPacket, whose buffer ends with the
 * last received byte. Most cases come in pairs on either side of a limit, such as 66 and 67 bytes
 * for three descriptors. The texts of log lines and assertions are compared too, so rewording one
 * in the code breaks a test here.
 */
#include "rdma/message_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wire_bytes.h"

namespace velmora::rdma {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

// A received packet of exactly `length` bytes on the heap, so that a read
// past the received bytes shows under ASan: first byte, count, and a
// descriptor length pattern (descriptor i has length 100 x (i + 1)).
std::vector<char> ReceivedPacket(uint8_t first_byte, uint16_t parts, int64_t length) {
  // A length of 0 gives an empty vector, so the first byte and the count are written only when the
  // packet is long enough to hold them. A 2-byte packet thus has version and flags but no whole
  // count.
  std::vector<char> packet(static_cast<size_t>(length), 0);
  if (length >= 1) packet[0] = static_cast<char>(first_byte);
  if (length >= 3) std::memcpy(packet.data() + 1, &parts, 2);
  // Fills the descriptors that fit whole, whatever `parts` says: 67 bytes hold three, since 19 +
  // 16 x 3 = 67, while 66 hold two. The cases can therefore announce more descriptors than
  // arrived.
  for (int64_t i = 0; 19 + 16 * (i + 1) <= length; ++i) {
    const auto entry_length = static_cast<uint32_t>(100 * (i + 1));
    // The 8 bytes skipped are the address, which stays 0, as does the rkey. The copy goes through
    // memcpy because descriptors start at offset 19 and are not aligned.
    std::memcpy(packet.data() + 19 + 16 * i + 8, &entry_length, 4);
  }
  return packet;
}

TEST(MessageFormatTest, HeaderFieldsLieWhereTheTablesPutThem) {
  char bytes[19] = {};
  MessageFormat* header = PacketHeader(bytes);
  header->SetVersion(1);
  header->SetFlags(1);
  header->num_rdma_parts = 0x0280;
  header->packet_id = 0x04030201;
  header->response_number = 0xFFFFFFFF;
  header->total_rdma_data_size = 0x0000000504030201;
  // The count 0x0280 must come out as 80 02, low byte first. The response number of all ones shows
  // at once if it spills into a neighbour or is cut short.
  EXPECT_EQ(Hex(std::string(bytes, 19)),
            Hex(Bytes({0x11, 0x80, 0x02, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                       0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00})));

  // Version and flags keep each other, in either order.
  char other[19] = {};
  PacketHeader(other)->SetFlags(1);
  PacketHeader(other)->SetVersion(1);
  EXPECT_EQ(static_cast<uint8_t>(other[0]), 0x11);
  EXPECT_TRUE(PacketHeader(other)->HasExtendedPartsTable());
  EXPECT_EQ(PacketHeader(other)->GetVersion(), 1);

  // Each byte holds its own position plus one, so a swapped field, wrong width or padding changes
  // the sequence 1 to 16.
  MessageFormatRdmaEntry entry{.address = 0x0807060504030201, .length = 0x0C0B0A09, .rkey = 0x100F0E0D};
  std::string entry_bytes(reinterpret_cast<const char*>(&entry), sizeof(entry));
  EXPECT_EQ(Hex(entry_bytes), Hex(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})));
}

TEST(MessageFormatTest, DirectDataFollowsTheDescriptorsOrTheWholeHeaderTable) {
  char bytes[kVerbsPacketSize] = {};
  MessageFormat* header = PacketHeader(bytes);
  header->SetVersion(1);
  EXPECT_EQ(header->GetDirectDataOffset(), 19);
  header->num_rdma_parts = 3;
  EXPECT_EQ(header->GetDirectDataOffset(), 67);
  EXPECT_EQ(header->GetDirectData(), bytes + 67);
  header->SetFlags(1);
  // Counted in full, 700 descriptors would put the direct part at 19 + 700 x 16 = 11219, past the
  // end of the packet. With the flag set the offset stops depending on the count.
  header->num_rdma_parts = 700;
  EXPECT_EQ(header->GetDirectDataOffset(), 10227);
  EXPECT_EQ(kExtendedPartsTablePacketSize, 10227);
}

TEST(MessageFormatTest, ValidationRulesInTheirOrder) {
  struct Case {
    uint8_t first_byte;
    uint16_t parts;
    int64_t length;
    const char* error;  // null: valid
  };
  // A packet that breaks two rules shows which is tested first. 639 descriptors in 10240 bytes are
  // too short (they need 10243), so the count rule is reached only with 10243 bytes, more than a
  // receive buffer holds. First byte 0x22 has both a wrong version and an unknown flag, and the
  // version is reported. 0x1F includes the known bit 0, yet the message gives the whole nibble,
  // 15.
  const Case cases[] = {
      {0x10, 0, 19, nullptr},
      {0x10, 0, 10240, nullptr},
      {0x10, 3, 67, nullptr},
      {0x10, 3, 66, "Message without extended parts table too short"},
      {0x10, 638, 10227, nullptr},
      {0x10, 639, 10240, "Message without extended parts table too short"},
      {0x10, 639, 10243, "Too many RDMA parts for message without extended parts table: 639"},
      {0x10, 0, 18, "Message without extended parts table too short"},
      // Only the first bytes arrived: too short, whatever the count would be.
      {0x10, 0, 2, "Message without extended parts table too short"},
      {0x10, 0, 0, "Message without extended parts table too short"},
      {0x11, 640, 10227, nullptr},
      {0x11, 65535, 10227, nullptr},
      {0x11, 639, 10227, "Not enough RDMA parts for message with extended parts table: 639"},
      {0x11, 640, 10226, "Incorrect size for message with exteded parts table: 10226"},
      {0x11, 640, 10240, "Incorrect size for message with exteded parts table: 10240"},
      {0x11, 640, 5, "Incorrect size for message with exteded parts table: 5"},
      {0x21, 0, 19, "Unknown version 2"},
      {0x01, 0, 19, "Unknown version 0"},
      {0x22, 0, 19, "Unknown version 2"},
      {0x12, 0, 19, "Unknown flags 2"},
      {0x1F, 0, 19, "Unknown flags 15"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{test_case.first_byte} << std::dec << " parts "
                                    << test_case.parts << " length " << test_case.length);
    const std::vector<char> packet = ReceivedPacket(test_case.first_byte, test_case.parts, test_case.length);
    // Lives for one case, so the line count below covers this call alone.
    ScopedLogCapture capture;
    EXPECT_EQ(MessageFormat::IsValid(packet.data(), test_case.length), test_case.error == nullptr);
    if (test_case.error != nullptr) {
      ASSERT_EQ(capture.lines().size(), 1u);
      EXPECT_TRUE(capture.Contains(test_case.error)) << capture.lines()[0];
    } else {
      EXPECT_TRUE(capture.lines().empty());
    }
  }
}

TEST(MessageFormatTest, PrintedFormShowsOnlyDescriptorsThatArrived) {
  struct Case {
    uint8_t first_byte;
    uint16_t parts;
    int64_t length;
    std::string expected;
  };
  // The text for a full header runs from "+100," to "+63800,", the lengths ReceivedPacket gives
  // its 638 descriptors.
  std::string all_in_header;
  for (int i = 1; i <= 638; ++i) all_in_header += "+" + std::to_string(100 * i) + ",";
  const Case cases[] = {
      {0x10, 0, 19, "id=7,data,rdma=0x()"},
      {0x10, 3, 67, "id=7,data,rdma=3x(+100,+200,+300,)"},
      // Two descriptors and a few bytes of the third arrived.
      {0x10, 3, 19 + 32 + 5, "id=7,data,rdma=3x(+100,+200,)"},
      {0x10, 3, 19, "id=7,data,rdma=3x()"},
      // A count beyond the header shows what the header can hold.
      {0x10, 5000, 10240, "id=7,data,rdma=5000x(" + all_in_header + ")"},
      {0x11, 700, 10227, "id=7,ack,rdma=700x(" + all_in_header + ")"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.expected.substr(0, 40));
    std::vector<char> packet = ReceivedPacket(test_case.first_byte, test_case.parts, test_case.length);
    // ToString reads the 19 header bytes whatever the received length is, so the buffer must not
    // be shorter. The length passed on below stays that of the case.
    packet.resize(std::max<size_t>(packet.size(), 19));
    const uint32_t id = 7;
    std::memcpy(packet.data() + 3, &id, 4);
    EXPECT_EQ(PacketHeader(packet.data())->ToString(test_case.length), test_case.expected);
  }
}

// 0x10 is the smallest value that no longer fits in a nibble.
TEST(MessageFormatDeathTest, VersionAndFlagsAboveANibbleAreCallerErrors) {
  char bytes[19] = {};
  EXPECT_DEATH(PacketHeader(bytes)->SetVersion(0x10), "Assertion has failed version <= 0xF");
  EXPECT_DEATH(PacketHeader(bytes)->SetFlags(0x10), "Assertion has failed flags <= 0xF");
}

}  // namespace
}  // namespace velmora::rdma
