// Batched renewal of capabilities and external-location URLs: the answers'
// permanent error, whose default is a real error so that only presence
// counts, declaration order against wire order, and batches that keep
// order and append when merged.

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using google::protobuf::Message;
using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

TEST(RenewalSchemaTest, AnswersOnTheWire) {
  // Declared 1, 2, 5, 3, 4: permanent_error goes last on the wire.
  RenewedCredentials renewed;
  renewed.set_file_id("v:1");
  renewed.set_permanent_error(DELETED_FILE);
  renewed.mutable_file_access_capability()->set_global_file_id("v:1");
  renewed.mutable_file_layout()->set_version(2);
  const std::string renewed_wire = Bytes({0x0A, 0x03, 'v', ':', '1', 0x1A, 0x05, 0x0A, 0x03, 'v',
                                          ':', '1', 0x22, 0x02, 0x10, 0x02, 0x28, 0x03});
  EXPECT_EQ(Hex(WireBytes(renewed)), Hex(renewed_wire));

  // The obsolete text error from another party is a known field 2.
  const std::string with_obsolete =
      Bytes({0x0A, 0x03, 'v', ':', '1', 0x12, 0x01, 'x', 0x1A, 0x00, 0x28, 0x01});
  RenewedCredentials read;
  ASSERT_TRUE(read.ParseFromString(with_obsolete));
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());
  EXPECT_TRUE(read.has_file_access_capability());  // present, though empty
  EXPECT_FALSE(read.has_file_layout());
  EXPECT_EQ(read.file_layout().version(), 0);
  EXPECT_EQ(Hex(WireBytes(read)), Hex(with_obsolete));

  RenewedExternalUrl url;
  url.set_global_file_id("v:1");
  url.set_url("u");
  url.set_permanent_error(INVALID_FILE_STATE);
  url.set_expiration_timestamp_ms(10);
  EXPECT_EQ(Hex(WireBytes(url)),
            Hex(Bytes({0x0A, 0x03, 'v', ':', '1', 0x12, 0x01, 'u', 0x18, 0x04, 0x20, 0x0A})));
}

TEST(RenewalSchemaTest, RequestsOnTheWire) {
  RenewMultipleCredentialsRequest credentials;
  credentials.add_file_access_capability()->set_global_file_id("a:1");
  credentials.add_file_access_capability();
  credentials.set_no_atime_update(false);
  EXPECT_EQ(Hex(WireBytes(credentials)),
            Hex(Bytes({0x0A, 0x05, 0x0A, 0x03, 'a', ':', '1', 0x0A, 0x00, 0x10, 0x00})));

  RenewMultipleExternalUrlsRequest urls;
  CurrentExternalUrl* current = urls.add_current_external_url();
  current->set_global_file_id("a:1");
  current->set_url("u");
  EXPECT_EQ(Hex(WireBytes(urls)),
            Hex(Bytes({0x0A, 0x08, 0x0A, 0x03, 'a', ':', '1', 0x12, 0x01, 'u'})));
}

// The default of permanent_error is INVALID_SIGNATURE, a real error: only
// presence marks a failed renewal.  Numbers outside 1 to 4 are no error:
// they stay out of the field and travel on as unknown fields.
TEST(RenewalSchemaTest, PermanentErrorPresence) {
  RenewedCredentials credentials;
  EXPECT_FALSE(credentials.has_permanent_error());
  EXPECT_EQ(credentials.permanent_error(), INVALID_SIGNATURE);
  RenewedExternalUrl url;
  EXPECT_FALSE(url.has_permanent_error());
  EXPECT_EQ(url.permanent_error(), INVALID_SIGNATURE);

  ASSERT_TRUE(credentials.ParseFromString(Bytes({0x28, 0x01})));
  EXPECT_TRUE(credentials.has_permanent_error());

  const std::string undeclared[] = {
      Bytes({0x00}),
      Bytes({0x05}),
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
  };
  for (const std::string& value : undeclared) {
    SCOPED_TRACE(Hex(value));
    RenewedCredentials renewed;
    ASSERT_TRUE(renewed.ParseFromString(Bytes({0x28}) + value + Bytes({0x0A, 0x01, 'f'})));
    EXPECT_FALSE(renewed.has_permanent_error());
    EXPECT_EQ(Hex(WireBytes(renewed)), Hex(Bytes({0x0A, 0x01, 'f', 0x28}) + value));

    RenewedExternalUrl renewed_url;
    ASSERT_TRUE(renewed_url.ParseFromString(Bytes({0x18}) + value));
    EXPECT_FALSE(renewed_url.has_permanent_error());
    EXPECT_EQ(Hex(WireBytes(renewed_url)), Hex(Bytes({0x18}) + value));
  }
}

TEST(RenewalSchemaTest, BatchesKeepOrderAndMergeAppends) {
  RenewMultipleCredentialsResponse target;
  target.add_renewed_credentials()->set_file_id("a:1");
  RenewMultipleCredentialsResponse source;
  source.add_renewed_credentials()->set_file_id("b:2");
  source.add_renewed_credentials()->set_file_id("a:1");
  target.MergeFrom(source);
  ASSERT_EQ(target.renewed_credentials_size(), 3);
  EXPECT_EQ(target.renewed_credentials(0).file_id(), "a:1");
  EXPECT_EQ(target.renewed_credentials(1).file_id(), "b:2");
  EXPECT_EQ(target.renewed_credentials(2).file_id(), "a:1");

  RenewMultipleCredentialsResponse read;
  ASSERT_TRUE(read.ParseFromString(WireBytes(target)));
  EXPECT_EQ(WireBytes(read), WireBytes(target));

  RenewMultipleExternalUrlsResponse urls;
  urls.add_external_url()->set_global_file_id("b:2");
  urls.add_external_url()->set_global_file_id("a:1");
  RenewMultipleExternalUrlsResponse urls_read;
  ASSERT_TRUE(urls_read.ParseFromString(WireBytes(urls)));
  EXPECT_EQ(urls_read.external_url(0).global_file_id(), "b:2");
  EXPECT_EQ(urls_read.external_url(1).global_file_id(), "a:1");

  // Nothing in these messages is required, capabilities and layouts
  // included.
  EXPECT_TRUE(target.IsInitialized());
  EXPECT_TRUE(RenewMultipleCredentialsRequest::default_instance().IsInitialized());
  EXPECT_TRUE(RenewMultipleExternalUrlsRequest::default_instance().IsInitialized());
}

}  // namespace
}  // namespace velmora::pbrpc
