#include "net/srv_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/hostname.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// DNS messages written out by hand (RFC 1035 layout): names as length-prefixed
// labels, numbers big-endian.
class DnsMessage {
 public:
  DnsMessage(uint16_t questions, uint16_t answers) {
    Put16(0x1234);  // id
    Put16(0x8180);  // a standard response, recursion available
    Put16(questions);
    Put16(answers);
    Put16(0);
    Put16(0);
  }
  DnsMessage& Name(const std::vector<std::string>& labels) {
    for (const std::string& label : labels) {
      bytes_.push_back(static_cast<unsigned char>(label.size()));
      bytes_.insert(bytes_.end(), label.begin(), label.end());
    }
    bytes_.push_back(0);
    return *this;
  }
  // A compression pointer to the name at `offset`.
  DnsMessage& NamePointer(uint16_t offset) { return Put16(0xC000 | offset); }
  DnsMessage& Question() { return Put16(33).Put16(1); }  // type SRV, class IN
  // Type, class IN, time to live and data length of a record.
  DnsMessage& RecordHeader(uint16_t type, uint16_t data_length) {
    return Put16(type).Put16(1).Put16(0).Put16(300).Put16(data_length);
  }
  DnsMessage& Srv(uint16_t priority, uint16_t weight, uint16_t port,
                  const std::vector<std::string>& target) {
    size_t name_length = 1;
    for (const std::string& label : target) name_length += 1 + label.size();
    RecordHeader(33, static_cast<uint16_t>(6 + name_length));
    return Put16(priority).Put16(weight).Put16(port).Name(target);
  }
  DnsMessage& Put16(uint16_t value) {
    bytes_.push_back(static_cast<unsigned char>(value >> 8));
    bytes_.push_back(static_cast<unsigned char>(value));
    return *this;
  }
  DnsMessage& Raw(std::vector<unsigned char> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  std::vector<std::string> Parse() const { return ParseSrvAnswer(bytes_.data(), bytes_.size()); }
  std::vector<unsigned char>& bytes() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

const std::vector<std::string> kSrvQueryName = {"_velmora", "_tcp", "example", "test"};
constexpr uint16_t kSrvQueryNameOffset = 12;

TEST(SrvAnswerTest, TargetsInAnswerOrderWhateverTheirPriority) {
  DnsMessage message(1, 2);
  message.Name(kSrvQueryName).Question();
  message.NamePointer(kSrvQueryNameOffset).Srv(20, 0, 7861, {"a", "example", "test"});
  message.NamePointer(kSrvQueryNameOffset).Srv(10, 5, 7862, {"b", "example", "test"});
  EXPECT_THAT(message.Parse(), ElementsAre("a.example.test:7861", "b.example.test:7862"));
}

// Records of other types, and SRV records whose target is the root (the
// service is not offered there: no host to connect to, where an empty one
// would reach the host name lookup), are skipped.
TEST(SrvAnswerTest, OtherRecordTypesAndRootTargetsAreSkipped) {
  DnsMessage message(1, 4);
  message.Name(kSrvQueryName).Question();
  message.NamePointer(kSrvQueryNameOffset).RecordHeader(5, 2).NamePointer(kSrvQueryNameOffset);  // CNAME
  message.NamePointer(kSrvQueryNameOffset).Srv(0, 0, 65535, {});
  message.NamePointer(kSrvQueryNameOffset).Srv(0, 0, 32636, {"registry", "example", "test"});
  message.NamePointer(kSrvQueryNameOffset).RecordHeader(1, 4).Raw({10, 0, 0, 1});  // A
  ScopedLogCapture log;
  EXPECT_THAT(message.Parse(), ElementsAre("registry.example.test:32636"));
  EXPECT_TRUE(log.Contains("Found entry, but not of type SRV record _velmora._tcp.example.test 5"));
  EXPECT_TRUE(log.Contains("SRV record _velmora._tcp.example.test names no host"));
  EXPECT_TRUE(log.Contains("Found entry, but not of type SRV record _velmora._tcp.example.test 1"));
}

TEST(SrvAnswerTest, MalformedAnswersStopWithinTheBuffer) {
  struct Case {
    const char* what;
    DnsMessage message;
    std::vector<std::string> expected;
    const char* log;
  };
  DnsMessage no_answer(1, 0);
  no_answer.Name(kSrvQueryName).Question();

  DnsMessage short_header(0, 0);
  short_header.bytes().resize(8);

  DnsMessage bad_question(1, 1);
  bad_question.Raw({40, 'a', 'b'});  // a label running past the end

  // The answer count promises more records than there are.
  DnsMessage truncated(1, 2);
  truncated.Name(kSrvQueryName).Question();
  truncated.NamePointer(kSrvQueryNameOffset).Srv(0, 0, 1000, {"a", "test"});
  truncated.NamePointer(kSrvQueryNameOffset).Put16(33);

  // The data length reaches past the end of the message.
  DnsMessage overlong_data(1, 1);
  overlong_data.Name(kSrvQueryName).Question();
  overlong_data.NamePointer(kSrvQueryNameOffset).RecordHeader(33, 500).Put16(0).Put16(0).Put16(80);

  // An SRV target that points beyond the message.
  DnsMessage bad_target(1, 2);
  bad_target.Name(kSrvQueryName).Question();
  bad_target.NamePointer(kSrvQueryNameOffset).Srv(0, 0, 1000, {"a", "test"});
  bad_target.NamePointer(kSrvQueryNameOffset).RecordHeader(33, 8).Put16(0).Put16(0).Put16(80).NamePointer(
      0x3FFF);

  // An owner name pointer beyond the message.
  DnsMessage bad_owner(1, 1);
  bad_owner.Name(kSrvQueryName).Question().NamePointer(0x3FFF);

  const Case cases[] = {
      {"no answer", no_answer, {}, nullptr},
      {"short header", short_header, {}, "Invalid SRV response"},
      {"bad question", bad_question, {}, "Invalid SRV response"},
      {"truncated", truncated, {"a.test:1000"}, "Invalid SRV response"},
      {"overlong data", overlong_data, {}, "Invalid SRV response"},
      {"bad target", bad_target, {"a.test:1000"}, "Could not expand (second) SRV record host"},
      {"bad owner", bad_owner, {}, "Could not expand (first) SRV record host"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    EXPECT_EQ(c.message.Parse(), c.expected) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.what;
    }
  }
}

TEST(SrvAnswerTest, FailedLookupGivesNothing) {
  EXPECT_THAT(ResolveSrvRecord("_velmora._tcp.no-such-name.invalid"), IsEmpty());
}

TEST(LocalDomainDeathTest, PartAfterTheFirstDot) {
  // The override needs logging and stays for the process: a child of its own.
  EXPECT_EXIT(
      {
        Logging::Get()->Init(kLogLevel_INFO);
        SetLocalHostnameOverride("node1.example.test");
        std::exit(GetLocalDomainName() == "example.test" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        Logging::Get()->Init(kLogLevel_INFO);
        SetLocalHostnameOverride("node1");
        std::exit(GetLocalDomainName().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
