#pragma once

// The block lists of storage reads and writes, declared without the
// generated storage-service code.

namespace google::protobuf {
class Arena;
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace osd {
class BlockMetadata;
}  // namespace osd

namespace velmora {

using BlockMetadataList = google::protobuf::RepeatedPtrField<osd::BlockMetadata>;

}  // namespace velmora
