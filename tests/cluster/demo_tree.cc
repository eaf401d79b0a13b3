/*
 * Seeds a volume by creating entries in the metadata service and then placing the files' bytes
 * straight into the storage devices' store, with no RPC in between. The metadata entry has to come
 * first, because the stored file is named after the global id that follows from it.
 */
#include "tests/cluster/demo_tree.h"

#include <algorithm>

#include "base/range.h"
#include "net/buffer_pool.h"
#include "tests/cluster/storage_service.h"

namespace velmora::testcluster {

void WriteDemoFileData(StorageStore& store, const std::string& global_file_id, const MetadataFile& file,
                       const std::string& data) {
  const int32_t block_size = file.on_disk_format.block_size_bytes();
  const int64_t object_size = file.on_disk_format.object_size_bytes();
  const int32_t crc_method = file.on_disk_format.crc_method();
  // Held to the end of the function, so nobody who takes the store's mutex sees a file with only
  // some blocks or a stale size.
  MutexLock lock(store.mutex());
  StoredFile* stored = store.FindOrCreate(global_file_id + "#0,0");
  stored->block_size = block_size;
  stored->object_size = object_size;
  stored->crc_method = crc_method;
  stored->persistent_format = file.on_disk_format.persistent_format();
  // With 4096-byte blocks and 8192-byte objects, 10000 bytes go to object 0 as blocks 0 and 1 and
  // to object 1 as a block 0 of 1808 bytes. Empty data skips the loop and leaves a file of size 0.
  for (int64_t offset = 0; offset < static_cast<int64_t>(data.size()); offset += block_size) {
    const int64_t length = std::min<int64_t>(block_size, static_cast<int64_t>(data.size()) - offset);
    StoredObject& object = stored->objects[offset / object_size];
    StoredBlock& block = object.blocks[static_cast<int32_t>((offset % object_size) / block_size)];
    block.data = AllocateStandalone(length);
    block.data.CopyIn(Range(0, length), data.data() + offset);
    block.length = static_cast<int32_t>(length);
    // The last argument is how far the block falls short of full size: 0 for a full block, 2288
    // for 1808 bytes in a 4096-byte block.
    block.crc = StorageBlockCrc(crc_method, block.data.get(), length, block_size - length);
    block.version = 1;
    object.version = ++stored->last_version;
  }
  stored->RecountAll();
  stored->size = static_cast<int64_t>(data.size());
}

int64_t SeedDemoTree(MetadataService& metadata, StorageStore& store, const std::vector<int64_t>& devices) {
  auto add_file = [&](int64_t parent, const std::string& name, const std::string& data) {
    MetadataFile file = MetadataFile::Striped(0, devices);
    file.name.clear();
    // Set from the same string that is stored below, so the size in the metadata and the stored
    // bytes agree.
    file.size = static_cast<int64_t>(data.size());
    const int64_t id = metadata.MakeFile(parent, name, file);
    WriteDemoFileData(store, metadata.GlobalFileId(id), file, data);
    return id;
  };
  const int64_t readme = add_file(1, "README", "This volume was seeded by velmora-testcluster.\n");
  MetadataFile with_xattrs = *metadata.file(readme);
  with_xattrs.xattrs["user.origin"] = "velmora-testcluster";
  with_xattrs.xattrs["user.colour"] = "blue";
  metadata.SetFile(with_xattrs);
  const int64_t docs = metadata.MakeDirectory(1, "docs");
  // The 200 lines come to 4292 bytes, so with 4096-byte blocks the file would take a second, short
  // block of 196 bytes.
  std::string notes;
  for (int line = 1; line <= 200; ++line) notes += "note " + std::to_string(line) + ": all is well\n";
  add_file(docs, "notes.txt", notes);
  metadata.MakeSymlink(docs, "latest", "notes.txt");
  metadata.MakeDirectory(1, "empty");
  return readme;
}

}  // namespace velmora::testcluster
