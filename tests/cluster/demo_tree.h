#pragma once

// The small tree velmora-testcluster --seed puts into a volume, for
// demonstrations: README (with two extended attributes) and docs/notes.txt
// with data, a symbolic link docs/latest to notes.txt and an empty
// directory.  The files' data lies in the storage devices' shared store as
// a client's writes leave it: one stripe at offset 0, replicated on every
// one of `devices`, named after the global file id.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cluster/metadata_service.h"

namespace velmora::testcluster {

class StorageStore;

// Writes `data` as the content of the single-stripe file `global_file_id`
// with `file`'s format into `store`.
void WriteDemoFileData(StorageStore& store, const std::string& global_file_id, const MetadataFile& file,
                       const std::string& data);

// Seeds the first volume of `metadata`; returns README's id.
int64_t SeedDemoTree(MetadataService& metadata, StorageStore& store, const std::vector<int64_t>& devices);

}  // namespace velmora::testcluster
