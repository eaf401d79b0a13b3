// Quota pools and tenant domains: wire form in number order, enums with gaps
// and undeclared values, presence of false flags and empty list elements,
// absent sub-messages and merging.

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/QUOTADATAMODEL.pb.h"
#include "registry/TENANTDATAMODEL.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc::db {
namespace {

using google::protobuf::Message;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;
using testing_support::kMinusOne;

TEST(QuotaSchemaTest, ResourcesAndPoolsWire) {
  Resource resource;
  resource.set_unit(Resource::LOGICAL_DISK_SPACE);
  resource.set_value(1);
  EXPECT_EQ(Hex(Serialized(resource)), Hex(Bytes({0x08, 0x05, 0x10, 0x01})));
  // The value is a plain varint, not zigzag: 1 is written as 0x01 above, and -1 takes the
  // sign-extended form in kMinusOne.
  resource.set_value(-1);
  EXPECT_EQ(Hex(Serialized(resource)), Hex(Bytes({0x08, 0x05, 0x10}) + kMinusOne));

  QuotaPool pool;
  pool.set_quota_pool_id("p");
  // The first mutable_ call creates the sub-message and makes it present; the second returns the
  // same object, so identifier and type end up in one entity.
  pool.mutable_assigned_entity()->set_identifier("t");
  pool.mutable_assigned_entity()->set_type(ConsumingEntity::TENANT);
  Resource* files = pool.add_quota();
  files->set_unit(Resource::FILE_COUNT);
  files->set_value(10);
  // No value is set here, so the record is just 08 0A with length 2. After reading it back,
  // has_value() must still be false, not true with a value of 0.
  pool.add_quota()->set_unit(Resource::SSD_ALLOCATED_DISK_SPACE);
  // Lengths count the nested bytes: the first quota has 4 (unit 2, value 10) and the entity has 5
  // (type 2, then tag, length and 't'). The pool id was set first but has number 3, so it comes
  // last.
  const std::string wire = Bytes({0x0A, 0x04, 0x08, 0x02, 0x10, 0x0A,    // quota
                                  0x0A, 0x02, 0x08, 0x0A,                // quota
                                  0x12, 0x05, 0x08, 0x02, 0x12, 0x01, 't',  // assigned_entity
                                  0x1A, 0x01, 'p'});                     // quota_pool_id
  EXPECT_EQ(Hex(Serialized(pool)), Hex(wire));
  QuotaPool read;
  ASSERT_TRUE(read.ParseFromString(wire));
  ASSERT_EQ(read.quota_size(), 2);
  EXPECT_EQ(read.quota(1).unit(), Resource::SSD_ALLOCATED_DISK_SPACE);
  EXPECT_FALSE(read.quota(1).has_value());

  QuotaResourceUsage usage;
  usage.set_quota_pool_id("p");
  // USER is number 0, as is SPINDLE_TIME below. Having been set explicitly they are present, so
  // each is written as 08 00 inside its sub-message; dropping zeros would lose the difference
  // between unset and set.
  usage.mutable_consuming_entity()->set_type(ConsumingEntity::USER);
  usage.mutable_limit()->set_value(5);
  usage.mutable_current_usage()->set_unit(Resource::SPINDLE_TIME);
  EXPECT_EQ(Hex(Serialized(usage)), Hex(Bytes({0x0A, 0x01, 'p', 0x12, 0x02, 0x08, 0x00, 0x1A,
                                               0x02, 0x10, 0x05, 0x22, 0x02, 0x08, 0x00})));
}

// A false flag is present and written; any non-zero varint reads true.
TEST(QuotaSchemaTest, OversubscriptionFlagPresence) {
  ConsumingEntity entity;
  EXPECT_EQ(Serialized(entity), "");
  // Setting false differs from not setting: it writes 20 00, tag 4 * 8 with value 0, where the
  // untouched entity wrote nothing.
  entity.set_disable_oversubscription(false);
  EXPECT_TRUE(entity.has_disable_oversubscription());
  EXPECT_EQ(Hex(Serialized(entity)), Hex(Bytes({0x20, 0x00})));
  entity.Clear();
  EXPECT_FALSE(entity.has_disable_oversubscription());
  EXPECT_EQ(Serialized(entity), "");

  // The last value is 128 in two bytes: 0x80 contributes seven zero bits and 0x01 the bit above
  // them. A reader that judged by the first byte's payload alone would take it for false.
  for (const std::string& value : {Bytes({0x01}), Bytes({0x02}), Bytes({0x80, 0x01})}) {
    SCOPED_TRACE(Hex(value));
    ConsumingEntity read;
    ASSERT_TRUE(read.ParseFromString(Bytes({0x20}) + value));
    EXPECT_TRUE(read.disable_oversubscription());
  }
}

// An absent entity reads as the default instance, and reading it neither
// makes it present nor writes it.
TEST(QuotaSchemaTest, AbsentAssignedEntityReadsTheDefault) {
  QuotaPool pool;
  pool.set_quota_pool_id("p");
  const ConsumingEntity& entity = pool.assigned_entity();
  // Comparing addresses shows that the getter returned the shared default instance itself and did
  // not create an entity in the pool.
  EXPECT_EQ(&entity, &ConsumingEntity::default_instance());
  EXPECT_EQ(entity.type(), ConsumingEntity::USER);
  EXPECT_EQ(entity.identifier(), "");
  EXPECT_FALSE(entity.disable_oversubscription());
  EXPECT_FALSE(pool.has_assigned_entity());
  EXPECT_EQ(Hex(Serialized(pool)), Hex(Bytes({0x1A, 0x01, 'p'})));

  // An empty entity that is present is written as its tag and length 0.
  pool.mutable_assigned_entity();
  EXPECT_EQ(Hex(Serialized(pool)), Hex(Bytes({0x12, 0x00, 0x1A, 0x01, 'p'})));
}

// Unit 6, units beyond 12, types beyond 6 and negative numbers are not
// taken; they stay with the unknown fields under the field's number and are
// written after the known fields.  So does a known number with another wire
// type.
TEST(QuotaSchemaTest, UndeclaredUnitsAndTypesAreKept) {
  // Units have a gap at 6 while types include it, so a check of the lowest and highest unit alone
  // would not be enough. Both ends are overrun, by -1 below and by 13 above.
  for (int number = -1; number <= 13; ++number) {
    SCOPED_TRACE(number);
    EXPECT_EQ(Resource::Unit_IsValid(number), number >= 0 && number <= 12 && number != 6);
    EXPECT_EQ(ConsumingEntity::Type_IsValid(number), number >= 0 && number <= 6);
  }
  // No field name is needed: the enum under test is the first field of its message, and the checks
  // below look it up by index.
  struct Case {
    const Message& prototype;
    std::string input;
    std::string output;
  };
  // The fourth row sends the unit's number with wire type 2: tag 0x0A, length 1, byte 5. Although
  // 5 is a declared unit, the wire type does not match, so the record is kept whole. The last row
  // uses number 4, which the pool does not declare.
  const Case cases[] = {
      {Resource::default_instance(), Bytes({0x08, 0x06, 0x10, 0x01}),
       Bytes({0x10, 0x01, 0x08, 0x06})},
      {Resource::default_instance(), Bytes({0x08, 0x0D}), Bytes({0x08, 0x0D})},
      {Resource::default_instance(), Bytes({0x08}) + kMinusOne, Bytes({0x08}) + kMinusOne},
      {Resource::default_instance(), Bytes({0x0A, 0x01, 0x05}), Bytes({0x0A, 0x01, 0x05})},
      {ConsumingEntity::default_instance(), Bytes({0x08, 0x07, 0x12, 0x01, 'i'}),
       Bytes({0x12, 0x01, 'i', 0x08, 0x07})},
      {QuotaPool::default_instance(), Bytes({0x20, 0x01, 0x1A, 0x01, 'p'}),
       Bytes({0x1A, 0x01, 'p', 0x20, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + " from " + Hex(c.input));
    std::unique_ptr<Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    const auto* reflection = message->GetReflection();
    const auto* first = message->GetDescriptor()->field(0);
    // The QuotaPool row is about an unknown number, not an enum. enum_type() is null for a field
    // of another kind, and GetEnumValue may be called only on an enum field, so these two checks
    // are skipped there.
    if (first->enum_type() != nullptr) {
      EXPECT_FALSE(reflection->HasField(*message, first));
      // Unlike the label enums, these declare 0, and the unset field reads it. A rejected unit
      // therefore looks like SPINDLE_TIME and a rejected type like USER unless presence is tested.
      EXPECT_EQ(reflection->GetEnumValue(*message, first), 0);
    }
    ASSERT_EQ(reflection->GetUnknownFields(*message).field_count(), 1);
    EXPECT_EQ(Hex(Serialized(*message)), Hex(c.output));
  }
}

// Three merge rules meet here: list elements are appended, sub-messages are merged field by field,
// and a single value is replaced when the source has it. So the quotas become 1, 2 and the pool id
// changes from "a" to "b".
TEST(QuotaSchemaTest, Merging) {
  QuotaPool target;
  target.add_quota()->set_value(1);
  target.mutable_assigned_entity()->set_type(ConsumingEntity::GROUP);
  target.mutable_assigned_entity()->set_identifier("x");
  target.set_quota_pool_id("a");
  QuotaPool source;
  source.add_quota()->set_value(2);
  // Only tenant_id is present in the source's entity. Its type reads as USER but is unset, so it
  // must not overwrite GROUP in the target.
  source.mutable_assigned_entity()->set_tenant_id("t");
  source.set_quota_pool_id("b");
  target.MergeFrom(source);
  ASSERT_EQ(target.quota_size(), 2);
  EXPECT_EQ(target.quota(0).value(), 1);
  EXPECT_EQ(target.quota(1).value(), 2);
  EXPECT_EQ(target.assigned_entity().type(), ConsumingEntity::GROUP);
  EXPECT_EQ(target.assigned_entity().identifier(), "x");
  EXPECT_EQ(target.assigned_entity().tenant_id(), "t");
  EXPECT_EQ(target.quota_pool_id(), "b");

  // A sub-message the target lacks is created; one absent in the source
  // leaves the target's alone, and so does an absent id.
  QuotaResourceUsage usage;
  usage.set_quota_pool_id("p");
  usage.mutable_current_usage()->set_value(3);
  QuotaResourceUsage more;
  more.mutable_limit()->set_unit(Resource::VOLUME_COUNT);
  // Both sides have current_usage, each with a different half: the target holds value 3, the
  // source the unit. The merged record must carry both.
  more.mutable_current_usage()->set_unit(Resource::OPEN_FILE_COUNT);
  usage.MergeFrom(more);
  EXPECT_EQ(usage.quota_pool_id(), "p");
  EXPECT_TRUE(usage.has_limit());
  EXPECT_EQ(usage.limit().unit(), Resource::VOLUME_COUNT);
  EXPECT_EQ(usage.current_usage().value(), 3);
  EXPECT_EQ(usage.current_usage().unit(), Resource::OPEN_FILE_COUNT);
  // Absent on both sides stays absent; merging does not create an empty entity.
  EXPECT_FALSE(usage.has_consuming_entity());
}

// Set in any order, the fields go out in number order: tenant_id (1),
// restrict_to_network (2), name (4).
TEST(TenantSchemaTest, WrittenInNumberOrder) {
  TenantDomainConfiguration tenant;
  tenant.set_name("n");
  tenant.add_restrict_to_network("a");
  tenant.set_tenant_id("t");
  EXPECT_EQ(Hex(Serialized(tenant)),
            Hex(Bytes({0x0A, 0x01, 0x74, 0x12, 0x01, 0x61, 0x22, 0x01, 0x6E})));

  // A list element has no presence of its own, so an empty string must still be written, as 12 00.
  // Leaving it out would shorten the list for the reader.
  tenant.add_restrict_to_network("");
  // The nested fields are set in the order 3, 2, 1 and come out as 1, 2, 3, so number order holds
  // inside a sub-message too.
  TenantDomainConfiguration::VolumeAccess* access = tenant.add_volume_access();
  access->set_read_only(false);
  access->set_restrict_to_network("r");
  access->set_volume_uuid("v");
  tenant.set_privileged_group("g");
  tenant.add_privileged_user("u");
  tenant.add_privileged_user("");
  tenant.set_obsolete_default(false);
  // The nested record's length 8 is 3 bytes for the uuid, 3 for the network and 2 for the false
  // flag. Both false flags are written because they were set, as 18 00 and 28 00.
  const std::string wire = Bytes({0x0A, 0x01, 't',                  // tenant_id
                                  0x12, 0x01, 'a', 0x12, 0x00,      // restrict_to_network
                                  0x1A, 0x08, 0x0A, 0x01, 'v', 0x12, 0x01, 'r', 0x18,
                                  0x00,                             // volume_access
                                  0x22, 0x01, 'n',                  // name
                                  0x28, 0x00,                       // OBSOLETE_default
                                  0x32, 0x01, 'u', 0x32, 0x00,      // privileged_user
                                  0x3A, 0x01, 'g'});                // privileged_group
  EXPECT_EQ(Hex(Serialized(tenant)), Hex(wire));

  TenantDomainConfiguration read;
  ASSERT_TRUE(read.ParseFromString(wire));
  // The size is asserted before indexing, since element 1 exists only if the empty string survived
  // the round trip.
  ASSERT_EQ(read.restrict_to_network_size(), 2);
  EXPECT_EQ(read.restrict_to_network(1), "");
  ASSERT_EQ(read.privileged_user_size(), 2);
  EXPECT_EQ(read.privileged_user(1), "");
  EXPECT_TRUE(read.has_obsolete_default());
  EXPECT_FALSE(read.obsolete_default());
  EXPECT_TRUE(read.volume_access(0).has_read_only());
  EXPECT_EQ(read.volume_access(0).restrict_to_network(), "r");
  // Writing the parsed message again must give the same bytes, which also covers fields not
  // checked one by one above.
  EXPECT_EQ(Hex(Serialized(read)), Hex(wire));

  // Clear forgets presence and empties the lists.
  read.Clear();
  EXPECT_FALSE(read.has_tenant_id() || read.has_name() || read.has_privileged_group() ||
               read.has_obsolete_default());
  // Sizes are never negative, so a sum of 0 means that each of the three lists is empty.
  EXPECT_EQ(read.restrict_to_network_size() + read.volume_access_size() +
                read.privileged_user_size(),
            0);
  EXPECT_EQ(Serialized(read), "");
}

TEST(TenantSchemaTest, FlagsAndUndeclaredNumbers) {
  // The last value spans two bytes: 127 + 127 * 128 = 16383. The same bytes are tried under tag
  // 0x28 (field 5 of the tenant) and 0x18 (field 3 of the nested record).
  for (const std::string& value : {Bytes({0x01}), Bytes({0x05}), Bytes({0xFF, 0x7F})}) {
    SCOPED_TRACE(Hex(value));
    TenantDomainConfiguration tenant;
    ASSERT_TRUE(tenant.ParseFromString(Bytes({0x28}) + value));
    EXPECT_TRUE(tenant.obsolete_default());
    TenantDomainConfiguration::VolumeAccess access;
    ASSERT_TRUE(access.ParseFromString(Bytes({0x18}) + value));
    EXPECT_TRUE(access.read_only());
  }

  struct Case {
    const Message& prototype;
    std::string input;
    std::string output;
  };
  // Two rows use a number past the last field: 8 for the tenant (0x40) and 4 for the access record
  // (0x22). The other two use a known number with the wrong wire type: tenant_id as a varint, and
  // read_only as a length-delimited record of length 0, which is kept although it has no content.
  const Case cases[] = {
      {TenantDomainConfiguration::default_instance(), Bytes({0x40, 0x01, 0x0A, 0x01, 't'}),
       Bytes({0x0A, 0x01, 't', 0x40, 0x01})},
      {TenantDomainConfiguration::default_instance(), Bytes({0x08, 0x01}), Bytes({0x08, 0x01})},
      {TenantDomainConfiguration::VolumeAccess::default_instance(),
       Bytes({0x22, 0x01, 'x', 0x0A, 0x01, 'v'}), Bytes({0x0A, 0x01, 'v', 0x22, 0x01, 'x'})},
      {TenantDomainConfiguration::VolumeAccess::default_instance(), Bytes({0x1A, 0x00}),
       Bytes({0x1A, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + " from " + Hex(c.input));
    std::unique_ptr<Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    // The count is 1 also where a known field was sent, so that field was parsed normally and did
    // not end up among the unknown ones.
    EXPECT_EQ(message->GetReflection()->GetUnknownFields(*message).field_count(), 1);
    EXPECT_EQ(Hex(Serialized(*message)), Hex(c.output));
  }
}

TEST(TenantSchemaTest, MergingAndCopying) {
  TenantDomainConfiguration target;
  target.set_tenant_id("t");
  target.set_name("old");
  target.add_restrict_to_network("a");
  target.add_volume_access()->set_volume_uuid("v1");
  target.add_privileged_user("u1");
  TenantDomainConfiguration source;
  source.set_name("new");
  // The target never set this flag. The source's false is present, so the merge must make it
  // present in the target as well.
  source.set_obsolete_default(false);
  source.add_restrict_to_network("b");
  source.add_volume_access()->set_volume_uuid("v2");
  source.add_privileged_user("u2");
  source.set_privileged_group("g");
  target.MergeFrom(source);
  EXPECT_EQ(target.tenant_id(), "t");
  EXPECT_EQ(target.name(), "new");
  EXPECT_TRUE(target.has_obsolete_default());
  EXPECT_EQ(target.privileged_group(), "g");
  ASSERT_EQ(target.restrict_to_network_size(), 2);
  EXPECT_EQ(target.restrict_to_network(1), "b");
  ASSERT_EQ(target.volume_access_size(), 2);
  EXPECT_EQ(target.volume_access(1).volume_uuid(), "v2");
  ASSERT_EQ(target.privileged_user_size(), 2);
  EXPECT_EQ(target.privileged_user(1), "u2");

  TenantDomainConfiguration::VolumeAccess access;
  access.set_volume_uuid("v");
  access.set_read_only(true);
  TenantDomainConfiguration::VolumeAccess change;
  // Merging goes by presence, not by truth: a false that was set replaces the target's true. The
  // uuid, unset here, leaves "v" in place.
  change.set_read_only(false);
  change.set_restrict_to_network("n");
  access.MergeFrom(change);
  EXPECT_EQ(access.volume_uuid(), "v");
  EXPECT_FALSE(access.read_only());
  EXPECT_EQ(access.restrict_to_network(), "n");

  // Copying clears the target first.
  target.CopyFrom(source);
  // The id "t" came from the target alone and the source has none, so it must be gone. The network
  // list drops from the two merged entries to the source's one.
  EXPECT_FALSE(target.has_tenant_id());
  EXPECT_EQ(target.restrict_to_network_size(), 1);
  // Equal bytes stand for equal contents here, covering the fields that are not compared singly.
  EXPECT_EQ(Serialized(target), Serialized(source));
}

}  // namespace
}  // namespace velmora::pbrpc::db
