// Encrypted volumes through a real mount: files the client encrypts with the
// keys the metadata service hands out, written, partly overwritten, truncated
// and read back through the mount and through a new mount, while the
// storage devices must hold only ciphertext and the daemon's log no key.
// One volume is reached over TLS on every service, as a cluster that asks
// for encrypted traffic serves it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parco/parco_test_support.h"
#include "tests/e2e/file_calls.h"
#include "tests/support/http_client.h"
#include "tests/e2e/loopback_cluster.h"
#include "tests/e2e/mounted_volume.h"

namespace velmora::e2e {
namespace {

constexpr size_t kEncryptedMiB = size_t{1} << 20;

// Text that must never reach a storage device: every line names itself.
std::string MarkedText(size_t size, const std::string& name) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "plaintext-marker " + name + " line " + std::to_string(line) + "\n";
  }
  text.resize(size);
  return text;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (const unsigned char c : bytes) {
    hex.push_back("0123456789abcdef"[c >> 4]);
    hex.push_back("0123456789abcdef"[c & 15]);
  }
  return hex;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kDigits[(n >> shift) & 63]);
  }
  // The whole groups are enough to find the key in a text.
  return text;
}

// The client's TLS files in a directory of the test's own.
std::string WriteTlsFile(const parco_test::ScratchDirectory& directory, const std::string& name,
                         const std::string& text) {
  const std::string file = directory / name;
  EXPECT_EQ(WriteWholeFile(file, text, O_WRONLY | O_CREAT | O_TRUNC, 0600), 0) << file;
  return file;
}

// The bodies of the mount's status pages: the landing pages and every page
// they link to (the crash dump left out), and the open-file table's forms.
std::vector<std::string> StatusPages(const MountedVolume& mount) {
  std::smatch found;
  const std::string log = mount.Log();
  if (!std::regex_search(log, found, std::regex("HTTP server started on port ([0-9]+)"))) return {};
  const int port = std::stoi(found[1].str());
  std::set<std::string> targets = {"/", "/internal", "/oft", "/oft/json", "/oft?detail=1"};
  for (const char* landing : {"/", "/internal"}) {
    const std::string body = testing_support::HttpGet(port, landing).body;
    const std::regex link("href=\"(/[^\"]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), link); it != std::sregex_iterator(); ++it) {
      if ((*it)[1].str().find("minidump") == std::string::npos) targets.insert((*it)[1].str());
    }
  }
  std::vector<std::string> pages;
  for (const std::string& target : targets) pages.push_back(testing_support::HttpGet(port, target).body);
  return pages;
}

struct EncryptedCase {
  const char* name;
  std::vector<int64_t> devices;
  int32_t ec_data;
  int32_t ec_code;
  pbrpc::FileEncryptionMethod method;
  bool tls;
};

class EncryptedVolumeTest : public ::testing::TestWithParam<EncryptedCase> {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_MOUNTS();
    const EncryptedCase& c = GetParam();
    cluster_ = std::make_unique<LoopbackCluster>(LoopbackClusterOptions{
        .devices = c.devices,
        .ec_data = c.ec_data,
        .ec_code = c.ec_code,
        .encryption = c.method,
        .tls = c.tls ? std::optional(testcluster::SecurityMode::kNegotiate) : std::nullopt});
    if (c.tls) {
      const testcluster::TlsMaterial& material = LoopbackCluster::tls_material();
      tls_arguments_ = {"--ca-file=" + WriteTlsFile(tls_files_, "ca.pem", material.ca_certificate_pem),
                        "--cert-file=" + WriteTlsFile(tls_files_, "client.pem", material.client_certificate_pem),
                        "--key-file=" + WriteTlsFile(tls_files_, "client-key.pem", material.client_key_pem)};
    }
  }

  std::unique_ptr<MountedVolume> Mount() {
    std::string error;
    const std::string url = (GetParam().tls ? "pbrpcs://" : "") + cluster_->VolumeUrl();
    auto mount = MountedVolume::Start(url, MountOptions{.arguments = tls_arguments_}, &error);
    EXPECT_NE(mount, nullptr) << error;
    return mount;
  }

  static void Unmount(std::unique_ptr<MountedVolume> mount) { mount->UnmountCleanly(); }

  // Every byte the devices hold for the volume, per storage file.
  std::map<std::string, std::string> StoredBytes() {
    std::map<std::string, std::string> stored;
    for (const std::string& id : cluster_->store().FileIdsWithPrefix(cluster_->VolumeUuid("e2e"))) {
      const auto described = cluster_->store().Describe(id);
      if (described.has_value()) stored[id] = cluster_->store().ReadBytes(id, 0, described->size);
    }
    return stored;
  }

  // The keys the metadata service gave the file's segments.
  std::vector<std::string> KeysOf(const std::string& path) {
    std::vector<std::string> keys;
    const std::optional<int64_t> id = cluster_->metadata().IdOfPath(path, cluster_->VolumeUuid("e2e"));
    if (!id.has_value()) return keys;
    const auto file = cluster_->metadata().file(*id, cluster_->VolumeUuid("e2e"));
    for (const auto& segment : file->layout.segment()) keys.push_back(segment.encryption_key().segment_key());
    return keys;
  }

  parco_test::ScratchDirectory tls_files_;
  std::vector<std::string> tls_arguments_;
  std::unique_ptr<LoopbackCluster> cluster_;
};

// A tree of files across block, object and stripe boundaries: what is read
// back equals what was written, through the mount and after a remount;
// the devices hold as many bytes but none of the text; neither the log nor
// the status pages show a key.
TEST_P(EncryptedVolumeTest, RoundTripKeepsOnlyCiphertextOnTheDevices) {
  std::map<std::string, std::string> expected = {
      {"empty", ""},
      {"one", MarkedText(1, "one")},
      {"block", MarkedText(4096, "block")},
      {"odd", MarkedText(4097, "odd")},
      {"dir/large", MarkedText(5 * kEncryptedMiB + 3, "large")},
      {"dir/sub/mid", MarkedText(kEncryptedMiB + 17, "mid")},
  };
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(::mkdir(mount->Path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mount->Path("dir/sub").c_str(), 0755), 0);
    for (const auto& [name, data] : expected) ASSERT_EQ(WriteWholeFile(mount->Path(name), data), 0) << name;
    // A rewrite inside a block and across a block boundary (the client
    // reads, decrypts, merges and encrypts the blocks again), and a
    // truncate to inside a block.
    const int fd = ::open(mount->Path("dir/large").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string patch = MarkedText(6000, "patch");
    ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 4000), static_cast<ssize_t>(patch.size()));
    ASSERT_EQ(::ftruncate(fd, 3 * kEncryptedMiB + 5), 0);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::close(fd), 0);
    expected["dir/large"].replace(4000, patch.size(), patch);
    expected["dir/large"].resize(3 * kEncryptedMiB + 5);
    for (const auto& [name, data] : expected) EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path(name)), data)) << name;
    // The log and the status pages, with a file open (in the open-file
    // table), show no key.
    const int held = ::open(mount->Path("dir/large").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(held, 0);
    std::vector<std::string> texts = StatusPages(*mount);
    EXPECT_GT(texts.size(), 5u) << "the status pages were read";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& page) {
      return page.find("Encryption: AES_XTS_") != std::string::npos;
    })) << "the open-file table shows the open encrypted file";
    texts.push_back(mount->Log());
    if (held >= 0) ::close(held);
    for (const auto& [name, data] : expected) {
      for (const std::string& key : KeysOf(name)) {
        ASSERT_FALSE(key.empty()) << name << " has a key";
        for (const std::string& text : texts) {
          EXPECT_EQ(text.find(Hex(key)), std::string::npos) << "the key of " << name << " in hex";
          EXPECT_EQ(text.find(Base64(key)), std::string::npos) << "the key of " << name << " in base64";
          EXPECT_EQ(text.find(key), std::string::npos) << "the key of " << name;
        }
      }
    }
    Unmount(std::move(mount));
  }
  {
    auto mount = Mount();
    ASSERT_NE(mount, nullptr);
    for (const auto& [name, data] : expected) EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path(name)), data)) << name;
    Unmount(std::move(mount));
  }
  const std::map<std::string, std::string> stored = StoredBytes();
  size_t stored_size = 0;
  std::set<char> stored_values;
  for (const auto& [id, bytes] : stored) {
    stored_size += bytes.size();
    for (size_t i = 0; i < bytes.size(); i += 7) stored_values.insert(bytes[i]);
    EXPECT_EQ(bytes.find("plaintext-marker"), std::string::npos) << "plaintext in " << id;
    EXPECT_EQ(bytes.find("line 1"), std::string::npos) << "plaintext in " << id;
  }
  size_t written = 0;
  for (const auto& [name, data] : expected) written += data.size();
  EXPECT_GE(stored_size, written) << "the data is on the devices";
  EXPECT_GT(stored_values.size(), 200u) << "the devices hold ciphertext, not zeros";
}

class TlsMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_MOUNTS();
    cluster_ = std::make_unique<LoopbackCluster>(
        LoopbackClusterOptions{.tls = testcluster::SecurityMode::kNegotiate});
  }

  std::string Url() const { return "pbrpcs://" + cluster_->VolumeUrl(); }

  parco_test::ScratchDirectory files_;
  std::unique_ptr<LoopbackCluster> cluster_;
};

// TLS files named relative to where mount.velmora starts: the daemon, which
// works in "/", still finds them (it used to mount, then answer every call
// with EIO: its connections could not load the files).
TEST_F(TlsMountTest, RelativeFilePathsAreTakenFromWhereTheMountStarted) {
  const testcluster::TlsMaterial& material = LoopbackCluster::tls_material();
  WriteTlsFile(files_, "ca.pem", material.ca_certificate_pem);
  WriteTlsFile(files_, "client.pem", material.client_certificate_pem);
  WriteTlsFile(files_, "client-key.pem", material.client_key_pem);
  const std::string here = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(files_.path().c_str()), 0);
  std::string error;
  auto mount = MountedVolume::Start(
      Url(), MountOptions{.arguments = {"--ca-file=ca.pem", "--cert-file=./client.pem", "--key-file=client-key.pem"}},
      &error);
  ASSERT_EQ(::chdir(here.c_str()), 0);
  ASSERT_NE(mount, nullptr) << error;
  const std::string data = PatternBytes(100000, 3);
  EXPECT_EQ(WriteWholeFile(mount->Path("f"), data), 0) << mount->LogTail();
  EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("f")), data));
  const std::string log = mount->LogTail();
  EXPECT_EQ(mount->Unmount(), 0) << log;
}

// Certificates that do not fit end the mount before it serves, with the
// reason: a CA that did not sign the cluster's certificate, a client
// certificate of a CA the cluster does not know.
TEST_F(TlsMountTest, CertificatesThatDoNotFitFailTheMountWithTheReason) {
  const testcluster::TlsMaterial& ours = LoopbackCluster::tls_material();
  const testcluster::TlsMaterial foreign = testcluster::GenerateTlsMaterial("Foreign CA");
  struct Case {
    const char* name;
    const std::string* ca;
    const std::string* certificate;
    const std::string* key;
    const char* reason;
  } cases[] = {
      {"unknown server CA", &foreign.ca_certificate_pem, &ours.client_certificate_pem, &ours.client_key_pem,
       "certificate verify failed"},
      {"client certificate of another CA", &ours.ca_certificate_pem, &foreign.client_certificate_pem,
       &foreign.client_key_pem, "unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> arguments = {"--ca-file=" + WriteTlsFile(files_, "ca.pem", *c.ca),
                                                "--cert-file=" + WriteTlsFile(files_, "client.pem", *c.certificate),
                                                "--key-file=" + WriteTlsFile(files_, "client-key.pem", *c.key)};
    std::string error;
    auto mount = MountedVolume::Start(Url(), MountOptions{.arguments = arguments}, &error);
    EXPECT_EQ(mount, nullptr);
    EXPECT_NE(error.find("mount.velmora ended with status 4"), std::string::npos) << error;
    EXPECT_NE(error.find("mount.velmora failed: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, EncryptedVolumeTest,
    ::testing::Values(EncryptedCase{"ReplicatedXts256OverTls", {1, 2, 3}, 0, 0, pbrpc::AES_XTS_256, true},
                      EncryptedCase{"Coded4Plus2Xts128", {1, 2, 3, 4, 5, 6}, 4, 2, pbrpc::AES_XTS_128, false}),
    [](const ::testing::TestParamInfo<EncryptedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::e2e
