/*
 * Pins what callers rely on in the small JNI messages: the exception's integer codes against the
 * schema's enum, the treatment of an undeclared code, and the text and wire forms of the rebuild
 * state. Each test builds its own messages, so none depends on another having run. Expected bytes
 * are spelled out and compared as hex, which keeps a mismatch readable.
 */
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::jni {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

// The exception's codes are the schema's: the erasure-coding code raises
// them by constant and the library interface hands them out by number.
TEST(JniSchemaTest, EcErrorExceptionCodesEqualTheSchemaEnum) {
  struct Code {
    int constant;
    JniEcError::EcErrorCode generated;
    const char* name;
  };
  // A new code needs a row here besides its constant and its schema value.
  const Code codes[] = {
      {EcErrorException::NO_EC_ERROR, JniEcError::NO_EC_ERROR, "NO_EC_ERROR"},
      {EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY, JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY,
       "TOO_MANY_STRIPES_NOT_HEALTHY"},
      {EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, JniEcError::TOO_MANY_STRIPES_UNAVAILABLE,
       "TOO_MANY_STRIPES_UNAVAILABLE"},
      {EcErrorException::TOO_MANY_STRIPES_LOST, JniEcError::TOO_MANY_STRIPES_LOST,
       "TOO_MANY_STRIPES_LOST"},
      {EcErrorException::POTENTIAL_CONCURRENCY, JniEcError::POTENTIAL_CONCURRENCY,
       "POTENTIAL_CONCURRENCY"},
      {EcErrorException::INCOMPLETE_REPAIR, JniEcError::INCOMPLETE_REPAIR, "INCOMPLETE_REPAIR"},
      {EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE,
       JniEcError::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE, "CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE"},
      {EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY, JniEcError::CATCHUP_DID_NOT_YIELD_HEALTHY,
       "CATCHUP_DID_NOT_YIELD_HEALTHY"},
      {EcErrorException::REBUILD_FAILED_COULD_NOT_COMMIT,
       JniEcError::REBUILD_FAILED_COULD_NOT_COMMIT, "REBUILD_FAILED_COULD_NOT_COMMIT"},
      {EcErrorException::REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE,
       JniEcError::REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE, "REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
       JniEcError::CONSISTENCY_CHECK_SEGMENT_REPAIRED, "CONSISTENCY_CHECK_SEGMENT_REPAIRED"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
       JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
       "CONSISTENCY_CHECK_SEGMENT_INCONSISTENT"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
       JniEcError::CONSISTENCY_CHECK_SEGMENT_UNDECIDED, "CONSISTENCY_CHECK_SEGMENT_UNDECIDED"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
       JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED, "CONSISTENCY_CHECK_SEGMENT_SKIPPED"},
      {EcErrorException::LEASE_LOCKED, JniEcError::LEASE_LOCKED, "LEASE_LOCKED"},
  };
  const google::protobuf::EnumDescriptor* descriptor = JniEcError::EcErrorCode_descriptor();
  // The loop checks only the rows it is given, so this count is what catches a value added to the
  // schema without a row.
  ASSERT_EQ(descriptor->value_count(), static_cast<int>(std::size(codes)));
  for (const Code& code : codes) {
    SCOPED_TRACE(code.name);
    EXPECT_EQ(code.constant, static_cast<int>(code.generated));
    const google::protobuf::EnumValueDescriptor* value = descriptor->FindValueByName(code.name);
    // Stops the test before a misspelt or removed name leads to a null dereference below.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), code.constant);
    EXPECT_TRUE(JniEcError::EcErrorCode_IsValid(code.constant));
  }
}

TEST(JniSchemaTest, UndeclaredErrorCodeIsKeptUnset) {
  // Tag 0x08 is field 1 as a varint; 7 is a number the enum does not declare.
  const std::string seven = Bytes({0x08, 0x07});
  JniEcError error;
  ASSERT_TRUE(error.ParseFromString(seven));
  // A proto2 enum is closed: the parser moves the undeclared number to the unknown fields. The
  // getter then answers with the default, so only the has-method tells this apart from an explicit
  // NO_EC_ERROR, and serializing writes the 7 back.
  EXPECT_FALSE(error.has_ec_error_code());
  EXPECT_EQ(error.ec_error_code(), JniEcError::NO_EC_ERROR);
  std::string written;
  ASSERT_TRUE(error.SerializeToString(&written));
  EXPECT_EQ(Hex(written), Hex(seven));

  // Parsing clears the message first, so the kept 7 is gone; 0x1A is 26, a declared code.
  ASSERT_TRUE(error.ParseFromString(Bytes({0x08, 0x1A})));
  EXPECT_EQ(error.ec_error_code(), JniEcError::LEASE_LOCKED);
}

// The value of the rebuild-state extended attribute: the one-line text form.
TEST(JniSchemaTest, RebuildStateOneLineText) {
  // Five stripes, three data stripes; 0, 2, 3 healthy, 1 unknown, 4 lost.
  EcRebuildState state;
  state.set_required_number_of_stripes(3);
  state.add_healthy_stripes(0);
  state.add_healthy_stripes(2);
  state.add_healthy_stripes(3);
  state.set_has_unavailable_stripes(true);
  // Fields appear in number order (1, 2, 3), not in the order of the setters above.
  EXPECT_EQ(rpc::MessageTextOneLine(state),
            "healthy_stripes: 0 healthy_stripes: 2 healthy_stripes: 3 "
            "required_number_of_stripes: 3 has_unavailable_stripes: true");

  EcRebuildState only_required;
  only_required.set_required_number_of_stripes(4);
  EXPECT_EQ(rpc::MessageTextOneLine(only_required), "required_number_of_stripes: 4");

  std::string written;
  ASSERT_TRUE(state.SerializeToString(&written));
  // Each healthy stripe has its own 0x08 tag because the list is unpacked, and stripe 0 is written
  // like the others.
  EXPECT_EQ(Hex(written),
            Hex(Bytes({0x08, 0x00, 0x08, 0x02, 0x08, 0x03, 0x10, 0x03, 0x18, 0x01})));
}

}  // namespace
}  // namespace velmora::jni
