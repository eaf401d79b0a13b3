// Descriptor facts of the metadata service's POSIX file interface schema:
// attributes and directory entries, open and create, lookups and attribute
// changes, namespace changes, listings and links, extended attributes and
// ACLs, access checks and identity, and the service.  Every OBSOLETE_ field
// carries the deprecated mark; the external object URL is secret; two
// messages reserve a number; the flag enums type no field.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::mrclowlevel_facts {
namespace {

using ::testing::IsEmpty;

// The tables below restate a protobuf schema as plain data, and one test compares them with the
// schema through CheckSchemaFacts. Six functions each return the message facts of one topic, and
// AllMessages joins them in a fixed order. MrcLowLevelFacts adds the enums, the service, the
// imports and the file-wide marks, and hands the result to the test. Nothing is shared at run
// time: each call builds its tables anew. A schema change therefore needs the matching row changed
// here, in the same position, because marks such as kOrdered declare that the row order is the
// schema's order.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// This has to be a macro, because adjacent string literals are joined at compile time: PB "Stat"
// becomes "velmora.pbrpc.Stat". A constexpr variable could not be pasted onto a literal this way.
// It is undefined again after the last table, so code that builds a qualified name has to sit
// above that point.
#define PB "velmora.pbrpc."

// Each of these six constants already holds the full name, so it is used without PB in front. This
// one is both the name of the Stat entry and the field type wherever a message carries a Stat,
// which keeps the definition and its uses spelled alike.
constexpr char kStat[] = PB "Stat";
// Names the message of three exclude switches that the lookup, getattr and readdir requests carry.
// The switches default to false, so an unset filter field reads as excluding nothing.
constexpr char kStatFilter[] = PB "StatFilter";
// Used purely as a field type: no entry in these tables describes the message itself. It is the
// element type of XAttrs, of the deprecated list in Stat and of ListXattrResponse, whereas
// SetXattrsRequest takes XattrKeyValue, which is a different message.
constexpr char kXAttr[] = PB "XAttr";
// Also just a field type here. An ACL is written through SetAclRequest.acl but read back inside a
// Stat, since GetAclResponse has a stat field and no acl field of its own.
constexpr char kAcl[] = PB "AccessControlList";
// Another type without an entry of its own in the tables. The open, forget and rename responses
// refer to it, the last through a deprecated field.
constexpr char kDescriptor[] = PB "FileStorageDescriptor";
// Unlike the other five names, this one is an enum. It serves as the field type in MkdirResponse
// and ReaddirResponse and as the name of the enum entry in MrcLowLevelFacts, so a rename here
// reaches all three.
constexpr char kEntryOrder[] = PB "DirectoryEntryOrder";

// Attributes, directory entries and their small companions.
std::vector<MessageFact> AttributeMessages() {
  // A field row reads number, name, label, type, default, mark. Singular scalars spell out the
  // implicit default, while repeated and message fields have none; OBSOLETE_xattrs therefore
  // passes {} to reach the mark behind it. Rows follow declaration order, not number order:
  // crtime_s (21) stands before size (8). After the fields come the message's marks and its
  // reserved ranges, so {{2, 2}} covers the single number 2. Messages with one field omit
  // kOrdered, as one row has no order to state. The kRequired fields are strict: protobuf rejects
  // a DirectoryEntry without a name, and with it the message that contains it.
  return {
      {PB "PosixAttributes",
       {
           {2, "owner", kOptional, "string", ""},
           {3, "group", kOptional, "string", ""},
           {4, "mode", kOptional, "int32", "0"},
           {5, "atime_s", kOptional, "int64", "0"},
           {6, "ctime_s", kOptional, "int64", "0"},
           {7, "mtime_s", kOptional, "int64", "0"},
           {21, "crtime_s", kOptional, "int64", "0"},
           {8, "size", kOptional, "int64", "0"},
           {9, "nlinks", kOptional, "int32", "0"},
           {10, "symlink_target", kOptional, "bytes", ""},
           {23, "rdev", kOptional, "int64", "0"},
           {20, "block_size", kOptional, "int32", "0"},
           {22, "allocated_bytes", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "SystemAttributes",
       {
           {1, "truncate_epoch", kOptional, "int64", "0"},
           {7, "read_through_limit", kOptional, "int64", "0"},
           {3, "immutable", kOptional, "bool", "false"},
           {4, "windows_attributes", kOptional, "int64", "0"},
           {6, "frozen", kOptional, "bool", "false"},
           {8, "remote_file_stub_size", kOptional, "int64", "0"},
       },
       kOrdered,
       {{2, 2}}},
      {PB "XAttrs", {{1, "xattrs", kRepeated, kXAttr}}},
      {kStat,
       {
           {24, "file_id", kOptional, "int64", "0"},
           {17, "snapshot_version", kOptional, "int64", "0"},
           {23, "system_attrs", kOptional, PB "SystemAttributes"},
           {21, "posix_attrs", kOptional, PB "PosixAttributes"},
           {22, "xattrs", kOptional, PB "XAttrs"},
           {16, "acl", kOptional, kAcl},
           {1, "OBSOLETE_dev", kOptional, "fixed64", "0", kDeprecated},
           {2, "OBSOLETE_ino", kOptional, "fixed64", "0", kDeprecated},
           {3, "OBSOLETE_mode", kOptional, "fixed32", "0", kDeprecated},
           {4, "OBSOLETE_nlink", kOptional, "fixed32", "0", kDeprecated},
           {5, "OBSOLETE_user_id", kOptional, "string", "", kDeprecated},
           {6, "OBSOLETE_group_id", kOptional, "string", "", kDeprecated},
           {7, "OBSOLETE_size", kOptional, "fixed64", "0", kDeprecated},
           {8, "OBSOLETE_atime_ns", kOptional, "fixed64", "0", kDeprecated},
           {9, "OBSOLETE_mtime_ns", kOptional, "fixed64", "0", kDeprecated},
           {10, "OBSOLETE_ctime_ns", kOptional, "fixed64", "0", kDeprecated},
           {11, "OBSOLETE_blksize", kOptional, "fixed32", "0", kDeprecated},
           {12, "OBSOLETE_etag", kOptional, "fixed64", "0", kDeprecated},
           {13, "OBSOLETE_truncate_epoch", kOptional, "int64", "0", kDeprecated},
           {14, "OBSOLETE_attributes", kOptional, "fixed32", "0", kDeprecated},
           {15, "OBSOLETE_xattrs", kRepeated, kXAttr, {}, kDeprecated},
       },
       kOrdered},
      {kStatFilter,
       {
           {1, "exclude_posix_attrs", kOptional, "bool", "false"},
           {2, "exclude_xattrs", kOptional, "bool", "false"},
           {3, "exclude_acl", kOptional, "bool", "false"},
       },
       kOrdered},
      {PB "DirectoryEntry",
       {
           {1, "name", kRequired, "bytes", ""},
           {2, "stbuf", kOptional, kStat},
           {3, "snapshot_version", kOptional, "int64", "0"},
           {4, "attr_access_denied", kOptional, "bool", "false"},
           {5, "xattr_access_denied", kOptional, "bool", "false"},
           {6, "acl_access_denied", kOptional, "bool", "false"},
       },
       kOrdered},
      {PB "DirectoryEntries",
       {
           {1, "entries", kRepeated, PB "DirectoryEntry"},
           {2, "iteration_cursor", kOptional, "bytes", ""},
       },
       kOrdered},
      {PB "AllocatedSizeRecord",
       {
           {1, "device_class", kOptional, PB "DeviceClass", "HDD"},
           {2, "allocated_size_in_bytes", kOptional, "int64", "0"},
           {3, "physical_size_in_bytes", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "XattrKeyValue",
       {
           {1, "name", kOptional, "string", ""},
           {2, "value", kOptional, "bytes", ""},
           {3, "flags", kOptional, "int32", "0"},
       },
       kOrdered},
      {PB "HardLink",
       {
           {1, "parent_id", kRequired, "int64", "0"},
           {2, "file_name", kRequired, "bytes", ""},
       },
       kOrdered},
  };
}

// Open and create.
std::vector<MessageFact> OpenMessages() {
  // Nested messages are separate entries named by their full dotted path, and stand after the
  // message that encloses them. An enum default is the name of the first declared value, as proto2
  // defines it, not the value numbered zero: location_type defaults to S3, whose number is 1, so
  // reading an unset field gives S3. Presence has to be tested to tell unset from S3. The four
  // underlay_ fields (12 to 15) are repeated and use the same types as fields 4, 10, 9 and 5. Of
  // the two URL fields, object_url alone has the kSecret mark.
  return {
      {PB "openResponse",
       {
           {1, "issued_truncate_epoch", kOptional, "int64", "0"},
           {2, "OBSOLETE_new_mtime_s", kOptional, "int64", "0", kDeprecated},
           {3, "file_was_created", kOptional, "bool", "false"},
           {4, "file_storage_descriptor", kOptional, kDescriptor},
           {5, "stat", kOptional, kStat},
           {6, "effective_io_policy", kOptional, PB "IoPolicy"},
           {7, "parent_id", kOptional, "int64", "0"},
           {8, "file_name", kOptional, "bytes", ""},
           {9, "encryption_context", kOptional, PB "FileEncryptionContext"},
           {10, "allocated_size_record", kRepeated, PB "AllocatedSizeRecord"},
           {11, "links", kRepeated, PB "HardLink"},
           {12, "underlay_file_storage_descriptor", kRepeated, kDescriptor},
           {13, "underlay_allocated_size_record", kRepeated, PB "AllocatedSizeRecord"},
           {14, "underlay_encryption_context", kRepeated, PB "FileEncryptionContext"},
           {15, "underlay_stat", kRepeated, kStat},
           {16, "has_special_capabilites", kOptional, "bool", "false"},
           {17, "external_location", kOptional, PB "openResponse.ExternalLocation"},
           {18, "ec_version", kOptional, "int32", "0"},
       },
       kOrdered},
      // The object URL grants access to the data: secret.
      {PB "openResponse.ExternalLocation",
       {
           {1, "object_url", kOptional, "string", "", kSecret},
           {2, "location_type", kOptional, PB "openResponse.ExternalLocation.LocationType", "S3"},
           {3, "location_id", kOptional, "string", ""},
           {4, "expiration_timestamp_ms", kOptional, "int64", "0"},
           {5, "bucket_url", kOptional, "string", ""},
       },
       kOrdered},
      // estimated_file_size (11) is declared before snapshot_version (8).
      {PB "CreateOrOpenRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "open_file_id", kOptional, "int64", "0"},
           {3, "parent_id", kOptional, "int64", "0"},
           {4, "file_name", kOptional, "bytes", ""},
           {5, "flags", kOptional, "fixed32", "0"},
           {6, "mode", kOptional, "fixed32", "0"},
           {7, "attributes", kOptional, "fixed32", "0"},
           {11, "estimated_file_size", kOptional, "int64", "0"},
           {8, "snapshot_version", kOptional, "int64", "0"},
           {9, "do_placement_if_missing", kOptional, "bool", "false"},
           {10, "no_atime_update", kOptional, "bool", "false"},
           {12, "no_encryption_keys", kOptional, "bool", "false"},
           {13, "confirm_freeze_and_create_overlay", kOptional, "bool", "false"},
           {14, "open_by_id_mode", kOptional, PB "CreateOrOpenRequest.OpenByIdMode",
            "LATEST_OVERLAY_WITH_UNDERLAYS"},
           {15, "umask", kOptional, "fixed32", "0"},
           {16, "clear_special_capabilities", kOptional, "bool", "false"},
       },
       kOrdered},
  };
}

// Lookups, forgets and attribute reads and changes.
std::vector<MessageFact> LookupMessages() {
  // The three repeated fields of ForgetRequest hold scalars yet show no default, because an empty
  // list is the unset state of a repeated field. GetAttrRequest runs 1, 2, 4, 5, 3: its deprecated
  // field keeps its number but is declared last, and sorting the rows by number would contradict
  // kOrdered. SetAttrRequest.to_set is a fixed32 and not an enum, since it can hold several bits
  // at once.
  return {
      {PB "LookupRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "parent_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "snapshot_version", kOptional, "int64", "0"},
           {5, "stat_filter", kOptional, kStatFilter},
       },
       kOrdered},
      {PB "LookupResponse", {{1, "stat", kOptional, kStat}}},
      {PB "ForgetRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kRepeated, "int64"},
           {3, "parent_id", kRepeated, "int64"},
           {4, "name", kRepeated, "bytes"},
       },
       kOrdered},
      {PB "ForgetResponse", {{1, "file_storage_descriptor", kRepeated, kDescriptor}}},
      {PB "SetAttrRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "stbuf", kOptional, kStat},
           {4, "to_set", kOptional, "fixed32", "0"},
           {5, "capability", kOptional, PB "FileAccessCapability"},
           {6, "snapshot_version", kOptional, "int64", "0"},
           {7, "clear_special_capabilities", kOptional, "bool", "false"},
       },
       kOrdered},
      {PB "SetAttrResponse",
       {
           {1, "stbuf", kOptional, kStat},
           {2, "permissions_have_narrowed_for_user", kOptional, "bool", "false"},
       },
       kOrdered},
      {PB "GetAttrRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {4, "snapshot_version", kOptional, "int64", "0"},
           {5, "stat_filter", kOptional, kStatFilter},
           {3, "OBSOLETE_known_etag", kOptional, "fixed64", "0", kDeprecated},
       },
       kOrdered},
      {PB "GetAttrResponse", {{1, "stat", kOptional, kStat}}},
  };
}

// Namespace changes.
std::vector<MessageFact> NamespaceMessages() {
  // Rows look alike across these requests, but their numbers differ. volume_uuid is 1 throughout,
  // while snapshot_version is 4 for unlink and rmdir, 5 for mkdir, symlink and link, and 6 for
  // rename, so a row copied from one message to another needs its number checked. The unlink and
  // rename responses put their deprecated fields last, giving 2, 3, 1 and 3, 5, 7, 8, 4, 6. The
  // replaced unlink time was a fixed32 under number 1, and the current one is an int64 under
  // number 3; the two have different wire encodings, so they cannot share a number.
  return {
      {PB "MkdirRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "parent_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "mode", kOptional, "fixed32", "0"},
           {5, "snapshot_version", kOptional, "int64", "0"},
           {6, "umask", kOptional, "fixed32", "0"},
           {7, "is_tmp_directory", kOptional, "bool", "false"},
       },
       kOrdered},
      {PB "MkdirResponse",
       {
           {1, "stat", kOptional, kStat},
           {2, "entry_order", kOptional, kEntryOrder, "ORDER_SIGNED"},
       },
       kOrdered},
      {PB "UnlinkRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "parent_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "snapshot_version", kOptional, "int64", "0"},
           {5, "expected_atime", kOptional, "int64", "0"},
           {6, "expected_ctime", kOptional, "int64", "0"},
           {7, "create_metadata_tombstone", kOptional, "bool", "false"},
       },
       kOrdered},
      {PB "UnlinkResponse",
       {
           {2, "stat", kOptional, kStat},
           {3, "timestamp_unlink_s", kOptional, "int64", "0"},
           {1, "OBSOLETE_timestamp_s", kOptional, "fixed32", "0", kDeprecated},
       },
       kOrdered},
      {PB "RmdirRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "parent_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "RmdirResponse",
       {
           {1, "directory_id", kOptional, "int64", "0"},
           {2, "timestamp_s", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "SymlinkRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "parent_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "link", kOptional, "bytes", ""},
           {5, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "SymlinkResponse",
       {
           {1, "timestamp_s", kOptional, "int64", "0"},
           {2, "stat", kOptional, kStat},
       },
       kOrdered},
      {PB "CreateSpecialFileRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "parent_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "snapshot_version", kOptional, "int64", "0"},
           {5, "mode", kOptional, "fixed32", "0"},
           {6, "umask", kOptional, "fixed32", "0"},
           {7, "rdev", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "CreateSpecialFileResponse", {{1, "stat", kOptional, kStat}}},
      {PB "RenameRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "parent_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "new_parent_id", kOptional, "int64", "0"},
           {5, "new_name", kOptional, "bytes", ""},
           {6, "snapshot_version", kOptional, "int64", "0"},
           {7, "fail_if_target_exists", kOptional, "bool", "false"},
           {8, "expected_target_atime", kOptional, "int64", "0"},
           {9, "expected_target_ctime", kOptional, "int64", "0"},
           {10, "no_update_target_parent_directory_timestamps", kOptional, "bool", "false"},
           {11, "create_metadata_tombstone_for_target", kOptional, "bool", "false"},
           {12, "replace_all_links", kOptional, "bool", "false"},
           {13, "prepend_source_as_version", kOptional, "bool", "false"},
       },
       kOrdered},
      {PB "RenameResponse",
       {
           {3, "stat", kOptional, kStat},
           {5, "timestamp_rename_s", kOptional, "int64", "0"},
           {7, "target_file_id_to_forget", kOptional, "int64", "0"},
           {8, "target_stat_after_rename", kOptional, kStat},
           {4, "OBSOLETE_file_storage_descriptor", kOptional, kDescriptor, {}, kDeprecated},
           {6, "OBSOLETE_target_link_count_zero", kOptional, "bool", "false", kDeprecated},
       },
       kOrdered},
      {PB "LinkRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "new_parent_id", kOptional, "int64", "0"},
           {4, "new_name", kOptional, "bytes", ""},
           {5, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "LinkResponse", {{1, "stat", kOptional, kStat}}},
  };
}

// Links and listings, extended attributes and ACLs.
std::vector<MessageFact> ListingAndXattrMessages() {
  // ReaddirRequest is the least regular order here: 1, 8, 2, 4, 5, 7, 9, 3, 6. Similar fields can
  // differ in type, and the difference matters on the wire or in the generated code.
  // SetXattrRequest has name as bytes and flags as fixed32, but XattrKeyValue, used by the batch
  // form, has a string and an int32. Likewise link_target_path is a string although
  // PosixAttributes.symlink_target is bytes. An entry that consists of a name alone, such as
  // SetAclResponse, states a message with no fields.
  return {
      {PB "ReadlinkRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "ReadlinkResponse", {{1, "link_target_path", kOptional, "string", ""}}},
      {PB "ReaddirRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {8, "snapshot_version", kOptional, "int64", "0"},
           {2, "directory_id", kOptional, "int64", "0"},
           {4, "limit_directory_entries_count", kOptional, "fixed32", "0"},
           {5, "names_only", kOptional, "bool", "false"},
           {7, "iteration_cursor", kOptional, "bytes", ""},
           {9, "stat_filter", kOptional, kStatFilter},
           {3, "OBSOLETE_known_etag", kOptional, "fixed64", "0", kDeprecated},
           {6, "OBSOLETE_seen_directory_entries_count", kOptional, "fixed64", "0", kDeprecated},
       },
       kOrdered},
      {PB "ReaddirResponse",
       {
           {1, "entries", kRepeated, PB "DirectoryEntry"},
           {2, "iteration_cursor", kOptional, "bytes", ""},
           {3, "entry_order", kOptional, kEntryOrder, "ORDER_SIGNED"},
       },
       kOrdered},
      {PB "SetXattrRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "value", kOptional, "bytes", ""},
           {5, "flags", kOptional, "fixed32", "0"},
           {6, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "SetXattrResponse", {{1, "new_ctime_s", kOptional, "int64", "0"}}},
      // Numbers 4 and 5 are neither used nor reserved.
      {PB "SetXattrsRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "key_value", kRepeated, PB "XattrKeyValue"},
           {6, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "GetXattrRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "GetXattrResponse", {{1, "value", kOptional, "bytes", ""}}},
      {PB "ListXattrRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "names_only", kOptional, "bool", "false"},
           {4, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "ListXattrResponse", {{1, "xattrs", kRepeated, kXAttr}}},
      {PB "RemoveXattrRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "name", kOptional, "bytes", ""},
           {4, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "RemoveXattrResponse", {{1, "new_ctime_s", kOptional, "int64", "0"}}},
      {PB "GetAclRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "GetAclResponse", {{1, "stat", kOptional, kStat}}},
      {PB "SetAclRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "acl", kOptional, kAcl},
           {4, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "SetAclResponse"},
  };
}

// Access checks, volume queries and identity.
std::vector<MessageFact> AccessMessages() {
  // AccessResponse has no fields, so the message itself carries no verdict on the check.
  // searcher_token occurs in both the query request and its response, under number 2 in the first
  // and number 1 in the second. The name authenticationSource is in camel case, unlike its
  // neighbours, and its enum default is again the first declared value, UNKNOWN.
  return {
      {PB "AccessRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
           {3, "flags", kOptional, "fixed32", "0"},
           {4, "snapshot_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "AccessResponse"},
      {PB "QueryVolumeRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "searcher_token", kOptional, "int64", "0"},
           {3, "query_string", kOptional, "string", ""},
           {4, "results_per_page", kOptional, "int64", "0"},
           {5, "page_number", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "QueryVolumeResponse",
       {
           {1, "searcher_token", kOptional, "int64", "0"},
           {2, "total_result_count", kOptional, "int64", "0"},
           {3, "result_count_is_exact", kOptional, "bool", "false"},
           {4, "file_path", kRepeated, "string"},
       },
       kOrdered},
      {PB "WhoAmIRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {PB "WhoAmIResponse",
       {
           {1, "username", kOptional, "string", ""},
           {2, "group", kRepeated, "string"},
           {3, "member_of_tenant_id", kRepeated, "string"},
           {4, "is_privileged", kOptional, "bool", "false"},
           {5, "foreign_tenant_access", kOptional, "bool", "false"},
           {6, "authenticationSource", kOptional, PB "WhoAmIResponse.AuthenticationSource",
            "UNKNOWN"},
       },
       kOrdered},
  };
}

// Pastes PB onto the request and response names, so both must be unprefixed string literals; a
// constant such as kStat would not compile here. For example, ("mkdir", "MkdirRequest",
// "MkdirResponse", 4) becomes a MethodFact with "mkdir", "velmora.pbrpc.MkdirRequest",
// "velmora.pbrpc.MkdirResponse" and 4. The method name stays bare.
#define VELMORA_PROCEDURE(name, request, response, proc_id) \
  MethodFact { name, PB request, PB response, proc_id }

// Ids 12, 21 and 22 are unused; setXattr and setXattrs share a response.
ServiceFact PosixFileServiceFact() {
  // The list follows declaration order, as its closing mark states, and not id order: setXattrs
  // (25) sits between setXattr (13) and getXattr (14), and getAcl (23) comes after setAcl (20).
  // The highest id is 27, and with three ids unused that leaves 24 methods. Take a new id from
  // above the highest one rather than from the row's position. Because setXattrs answers with
  // SetXattrResponse, the message tables have no separate response for it.
  return {PB "PosixFileService",
          22001,
          {
              VELMORA_PROCEDURE("setAttr", "SetAttrRequest", "SetAttrResponse", 1),
              VELMORA_PROCEDURE("getAttr", "GetAttrRequest", "GetAttrResponse", 2),
              VELMORA_PROCEDURE("readlink", "ReadlinkRequest", "ReadlinkResponse", 3),
              VELMORA_PROCEDURE("mkdir", "MkdirRequest", "MkdirResponse", 4),
              VELMORA_PROCEDURE("unlink", "UnlinkRequest", "UnlinkResponse", 5),
              VELMORA_PROCEDURE("rmdir", "RmdirRequest", "RmdirResponse", 6),
              VELMORA_PROCEDURE("symlink", "SymlinkRequest", "SymlinkResponse", 7),
              VELMORA_PROCEDURE("rename", "RenameRequest", "RenameResponse", 8),
              VELMORA_PROCEDURE("link", "LinkRequest", "LinkResponse", 9),
              VELMORA_PROCEDURE("createOrOpen", "CreateOrOpenRequest", "openResponse", 10),
              VELMORA_PROCEDURE("readdir", "ReaddirRequest", "ReaddirResponse", 11),
              VELMORA_PROCEDURE("setXattr", "SetXattrRequest", "SetXattrResponse", 13),
              VELMORA_PROCEDURE("setXattrs", "SetXattrsRequest", "SetXattrResponse", 25),
              VELMORA_PROCEDURE("getXattr", "GetXattrRequest", "GetXattrResponse", 14),
              VELMORA_PROCEDURE("listXattr", "ListXattrRequest", "ListXattrResponse", 15),
              VELMORA_PROCEDURE("removeXattr", "RemoveXattrRequest", "RemoveXattrResponse", 16),
              VELMORA_PROCEDURE("lookupEntry", "LookupRequest", "LookupResponse", 17),
              VELMORA_PROCEDURE("forgetEntry", "ForgetRequest", "ForgetResponse", 18),
              VELMORA_PROCEDURE("access", "AccessRequest", "AccessResponse", 19),
              VELMORA_PROCEDURE("setAcl", "SetAclRequest", "SetAclResponse", 20),
              VELMORA_PROCEDURE("getAcl", "GetAclRequest", "GetAclResponse", 23),
              VELMORA_PROCEDURE("queryVolume", "QueryVolumeRequest", "QueryVolumeResponse", 24),
              VELMORA_PROCEDURE("whoAmI", "WhoAmIRequest", "WhoAmIResponse", 26),
              VELMORA_PROCEDURE("createSpecialFile", "CreateSpecialFileRequest",
                                "CreateSpecialFileResponse", 27),
          },
          kMethodsInDeclaredOrder};
}

#undef VELMORA_PROCEDURE

// Joins the groups into one list, keeping the order of the groups and the order inside each. That
// order counts, because MrcLowLevelFacts sets kTypesInDeclaredOrder for the whole file: moving a
// message to another group, or swapping two groups, changes the order that is claimed.
std::vector<MessageFact> AllMessages() {
  std::vector<MessageFact> messages;
  // The braced list holds function pointers, and auto* can be deduced because all six functions
  // have the same signature. A new group function has to be added here at its place in the schema;
  // defining it alone would leave its messages out of the facts.
  for (auto* part : {&AttributeMessages, &OpenMessages, &LookupMessages, &NamespaceMessages,
                     &ListingAndXattrMessages, &AccessMessages}) {
    // The loop keeps the vector returned by part() alive until its last pass, so the references
    // stay valid. Moving out of its elements is harmless, since the vector is a temporary that
    // nobody else reads, and it avoids copying each message's list of fields.
    for (MessageFact& message : part()) messages.push_back(std::move(message));
  }
  return messages;
}

// Collects all that is claimed about the schema file into one value. The enums are listed here and
// not beside the messages that use them, so a new enum value needs an edit here even when its
// field row stays the same.
FileFacts MrcLowLevelFacts() {
  // Designated initializers must follow the order in which FileFacts declares its members, so
  // these entries cannot be rearranged freely. The marks are combined with | and apply to the file
  // as a whole. Flag combinations explain why no field has a flag enum as its type: SETATTR_MODE
  // with SETATTR_SIZE is 1 + 8 = 9, and read with write access is 4 + 2 = 6, neither of which is a
  // declared value. ACCESS_FLAGS_F_OK is 0, so it has no bit to test and must be recognised by
  // comparing the whole value.
  return {
      .name = "metadata/MRCLOWLEVEL.proto",
      .package = "velmora.pbrpc",
      .imports = {"pbrpc/PBRPC.proto", "metadata/GlobalTypes.proto",
                  "metadata/FILEDATAMODEL.proto"},
      .messages = AllMessages(),
      .enums =
          {
              {PB "openResponse.ExternalLocation.LocationType",
               {{"S3", 1}, {"AZURE", 2}},
               kDeclared},
              {PB "CreateOrOpenRequest.OpenByIdMode",
               {{"LATEST_OVERLAY_WITH_UNDERLAYS", 0},
                {"THIS_OVERLAY_WITH_UNDERLAYS", 1},
                {"THIS_OVERLAY_ONLY", 2}},
               kDeclared},
              {PB "WhoAmIResponse.AuthenticationSource",
               {{"UNKNOWN", 0},
                {"TRUSTED_SERVICE", 1},
                {"TENANT_IP", 2},
                {"VOLUME_IP", 3},
                {"CERTIFICATE", 4},
                {"ACCESS_KEY", 5}},
               kDeclared},
              // Single bits; the masks travel as fixed32 fields.
              {PB "Setattrs",
               {{"SETATTR_MODE", 1},
                {"SETATTR_UID", 2},
                {"SETATTR_GID", 4},
                {"SETATTR_SIZE", 8},
                {"SETATTR_ATIME", 16},
                {"SETATTR_MTIME", 32},
                {"SETATTR_CTIME", 64},
                {"SETATTR_ATTRIBUTES", 128},
                {"SETATTR_IMMUTABLE", 256}},
               kDeclared},
              {PB "XATTR_FLAGS",
               {{"XATTR_FLAGS_CREATE", 1}, {"XATTR_FLAGS_REPLACE", 2}},
               kDeclared},
              {PB "ACCESS_FLAGS",
               {{"ACCESS_FLAGS_F_OK", 0},
                {"ACCESS_FLAGS_X_OK", 1},
                {"ACCESS_FLAGS_W_OK", 2},
                {"ACCESS_FLAGS_R_OK", 4},
                {"ACCESS_FLAGS_D_OK", 8}},
               kDeclared},
              {kEntryOrder, {{"ORDER_SIGNED", 1}, {"ORDER_UNSIGNED", 2}}, kDeclared},
          },
      .services = {PosixFileServiceFact()},
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
}

#undef PB

TEST(MrcLowLevelSchemaFacts, MatchTheSchema) {
  // The check returns a container, and the test passes when that is empty. On failure gMock prints
  // its elements, so the output shows what was returned and not merely that something differed.
  EXPECT_THAT(CheckSchemaFacts(MrcLowLevelFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::mrclowlevel_facts
