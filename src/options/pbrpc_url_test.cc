#include "options/pbrpc_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exceptions.h"

namespace velmora {
namespace {

using ::testing::ElementsAreArray;

struct AddressCase {
  std::string list;
  std::string scheme;
  std::vector<std::string> addresses;
};

TEST(PbrpcUrlTest, ParsesAddressLists) {
  const AddressCase cases[] = {
      {"reg1", "pbrpc", {"reg1:7861"}},
      {"reg1:7862,reg2", "pbrpc", {"reg1:7862", "reg2:7861"}},
      {"pbrpcs://reg1,reg2", "pbrpcs", {"reg1:7861", "reg2:7861"}},
      {"pbrpcg://reg1,pbrpcg://reg2:1", "pbrpcg", {"reg1:7861", "reg2:1"}},
      {"pbrpcu://reg1:65535", "pbrpcu", {"reg1:65535"}},
      // Only the ends of the whole list are trimmed.
      {" reg1 , reg2 ", "pbrpc", {"reg1 :7861", " reg2:7861"}},
      {"\treg1\n", "pbrpc", {"reg1:7861"}},
      // Blanks around a port are no garbage.
      {"reg1: 80 ,reg2", "pbrpc", {"reg1:80", "reg2:7861"}},
      {"10.0.0.1:9000", "pbrpc", {"10.0.0.1:9000"}},
      {"[fe80::1%eth0]:7000", "pbrpc", {"fe80::1%eth0:7000"}},
      {"[::1]:7000", "pbrpc", {"::1:7000"}},
      {"fe80::1", "pbrpc", {"fe80::1:7861"}},
      {"fe80::1%3", "pbrpc", {"fe80::1%3:7861"}},
      // Empty items and items without a host add nothing.
      {"a,,b", "pbrpc", {"a:7861", "b:7861"}},
      {"", "pbrpc", {}},
      {",", "pbrpc", {}},
      {":7861", "pbrpc", {}},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE("list \"" + c.list + "\"");
    PbrpcUrl url;
    url.ParseAddresses(c.list, kPbrpcScheme, kDefaultRegistryPort);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_THAT(url.GetAddresses(), ElementsAreArray(c.addresses));
    EXPECT_EQ(url.GetServers().size(), c.addresses.size());
    EXPECT_EQ(url.volume(), "");
    EXPECT_EQ(url.path(), "");
  }
}

TEST(PbrpcUrlTest, TheCallerChoosesDefaults) {
  PbrpcUrl url;
  url.ParseAddresses("reg1,reg2:5", "pbrpcs", 1234);
  EXPECT_EQ(url.scheme(), "pbrpcs");
  EXPECT_THAT(url.GetAddresses(), ElementsAreArray({"reg1:1234", "reg2:5"}));
  EXPECT_THAT(url.ports(), ElementsAreArray({1234, 5}));
}

struct UrlCase {
  std::string url;
  std::vector<std::string> addresses;
  std::string volume;
  std::string path;
};

TEST(PbrpcUrlTest, ParsesVolumeUrls) {
  const UrlCase cases[] = {
      {"myvol", {}, "myvol", ""},
      {"reg1/myvol", {"reg1:7861"}, "myvol", ""},
      {"reg1:7862,reg2/myvol/sub/dir", {"reg1:7862", "reg2:7861"}, "myvol", "/sub/dir"},
      {"pbrpcs://reg1,reg2/vol", {"reg1:7861", "reg2:7861"}, "vol", ""},
      {"pbrpcs://reg1,pbrpcs://reg2/vol/a", {"reg1:7861", "reg2:7861"}, "vol", "/a"},
      {"pbrpc://reg1", {"reg1:7861"}, "", ""},
      {"reg1/", {"reg1:7861"}, "", ""},
      {"reg1/vol/", {"reg1:7861"}, "vol", "/"},
      {"/vol", {}, "vol", ""},
      {"//tenantA/vol", {}, "", "/tenantA/vol"},
      {"a/vol", {"a:7861"}, "vol", ""},
      {"[::1]:7000/vol/x", {"::1:7000"}, "vol", "/x"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE("URL \"" + c.url + "\"");
    PbrpcUrl url;
    url.ParseUrl(c.url, kPbrpcScheme, kDefaultRegistryPort);
    EXPECT_THAT(url.GetAddresses(), ElementsAreArray(c.addresses));
    EXPECT_EQ(url.volume(), c.volume);
    EXPECT_EQ(url.path(), c.path);
  }
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(PbrpcUrlTest, RefusesMalformedAddressesWithExactMessages) {
  const ErrorCase cases[] = {
      {"tcp://reg1/vol", "tcp is not a valid scheme"},
      {"PBRPC://reg1/vol", "PBRPC is not a valid scheme"},
      {"reg1,pbrpcs://reg2/vol",
       "The current client does not support to connect to replicas with different protocols. "
       "Different protocols seen are: pbrpc and: pbrpcs"},
      {"pbrpcs://reg1,pbrpcu://reg2/vol",
       "The current client does not support to connect to replicas with different protocols. "
       "Different protocols seen are: pbrpcs and: pbrpcu"},
      {"[::1]/vol", "Invalid address: [::1]"},
      {"reg1,[/vol", "Invalid address: ["},
      {"[name]:7000/vol", "Invalid address: [name]"},
      {"host:80:90/vol", "Invalid address: host:80:90"},
      {"fe80::zz/vol", "Invalid address: fe80::zz"},
      {"[fe80::1]x:7000/vol", "Invalid address: [fe80::1]x:7000"},
      {"reg1:/vol", "Invalid port: reg1:"},
      {"reg1:x/vol", "Invalid port: reg1:x"},
      {"[::1]:/vol", "Invalid port: [::1]:"},
      // Neither cut off after the digits nor wrapped to 16 bits.
      {"reg1:80abc/vol", "Invalid port: reg1:80abc"},
      {"reg1:70000/vol", "Invalid port: reg1:70000"},
      {"reg1:65536/vol", "Invalid port: reg1:65536"},
      {"reg1:0/vol", "Invalid port: reg1:0"},
      {"reg1:-80/vol", "Invalid port: reg1:-80"},
      {"reg1:+80/vol", "Invalid port: reg1:+80"},
      {"reg1:99999999999/vol", "Invalid port: reg1:99999999999"},
      {"[::1]:70000/vol", "Invalid port: [::1]:70000"},
      {":x/vol", "Invalid port: :x"},
      // User information is refused without being repeated.
      {"pbrpc://alice:Pa55word@reg1:32638/vol", "Invalid address: user information is not supported (...@reg1:32638)"},
      {"alice:Pa55word@reg1/vol", "Invalid address: user information is not supported (...@reg1)"},
      {"alice@reg1/vol", "Invalid address: user information is not supported (...@reg1)"},
      {"reg1,bob:x@y@[::1]:7000/vol", "Invalid address: user information is not supported (...@[::1]:7000)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE("URL \"" + c.text + "\"");
    PbrpcUrl url;
    try {
      url.ParseUrl(c.text, kPbrpcScheme, kDefaultRegistryPort);
      ADD_FAILURE() << "no error";
    } catch (const InvalidURLException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PbrpcUrlTest, LongZonesAreTakenButLongAddressesAreNot) {
  PbrpcUrl url;
  url.ParseAddresses("fe80::1%" + std::string(100, 'z'), kPbrpcScheme, kDefaultRegistryPort);
  EXPECT_EQ(url.GetServers().size(), 1u);

  const std::string long_address = "0000:" + std::string(60, '0') + "::1";
  PbrpcUrl refused;
  EXPECT_THROW(refused.ParseAddresses(long_address, kPbrpcScheme, kDefaultRegistryPort),
               InvalidURLException);
}

}  // namespace
}  // namespace velmora
