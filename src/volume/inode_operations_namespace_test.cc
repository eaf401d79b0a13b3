/*
 * Drives a volume client's inode operations against doubles of the metadata service and the
 * storage, and checks what each namespace change sends, what the client's cache answers afterwards
 * and what becomes of the file's data. Entries made through metadata() are unknown to the client's
 * cache, while those made through operations_ pass through it; many tests rest on that difference.
 * A removal has two steps: the change itself, then a forget request for a file that lost its last
 * name, sent at its last close if it is still open here. Call counts must be read or cleared
 * before the step they judge, because the doubles record calls as the test goes on.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "registry/VOLUMECONFIGURATION.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "volume/inode_operations_fixture.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataProc;

class InodeNamespaceTest : public testing_support::InodeOperationsFixture {
 protected:
  // What a forget request names.
  struct Forgotten {
    // A rename that replaced nothing sends 0 here.
    int64_t id;
    int64_t parent;
    std::string name;
    // Lets EXPECT_EQ compare whole vectors of forgets, so number and order count as well as
    // content.
    bool operator==(const Forgotten&) const = default;
  };
  // Builds the list anew from the recorded requests at each call, so it can be polled inside
  // WaitUntil. ClearCalls() on the metadata double empties it.
  std::vector<Forgotten> Forgets() {
    std::vector<Forgotten> forgets;
    for (const pbrpc::ForgetRequest& request : Requests<pbrpc::ForgetRequest>(MetadataProc::kForgetEntry)) {
      // The reads of index 0 below cover the whole request only because a forget names exactly one
      // file.
      EXPECT_EQ(request.file_or_directory_id_size(), 1);
      EXPECT_EQ(request.volume_uuid(), metadata().volume_uuid());
      forgets.push_back({request.file_or_directory_id(0), request.parent_id(0), request.name(0)});
    }
    return forgets;
  }
  // A regular file whose first stripe holds `size` bytes at the storage
  // double, as the service describes it.
  int64_t FileWithData(const std::string& name, int64_t size) {
    testcluster::MetadataFile file;
    file.size = size;
    // Parent 1 is the root directory: a file made here is found by lookups under kRootDirectoryId.
    const int64_t id = metadata().MakeFile(1, name, file);
    // The two doubles keep the size separately, so it is set at both. Without this, DataStored()
    // would have nothing to find for a file that was never written through a handle.
    cluster_.files().store().SetSizeAndTruncateEpoch(cluster_.files().StripeFileId(id, 0, 0), size, 0);
    return id;
  }
  // The two zeros are the expected times, which are not sent when 0, and the last argument asks
  // for no metadata tombstone.
  void UnlinkName(const std::string& name) { operations_->Unlink(0, kRootDirectoryId, name, 0, 0, false); }
  // The first false lets an existing target be replaced; with true, the rename is refused with
  // EEXIST.
  void RenameName(const std::string& from, const std::string& to) {
    operations_->Rename(0, kRootDirectoryId, from, kRootDirectoryId, to, false, 0, 0, false, false,
                        false, false);
  }
};

TEST_F(InodeNamespaceTest, CreationsAreCachedAndSendTheCallersUmaskWhenAskedTo) {
  pbrpc::Stat stat;
  operations_->Symlink(0, kRootDirectoryId, "link", "some/target", &stat);
  EXPECT_GT(stat.file_id(), 0);
  std::string target;
  operations_->ReadLink(0, file_id_t(stat.file_id()), &target);
  EXPECT_EQ(target, "some/target");
  const auto symlink = LastRequest<pbrpc::SymlinkRequest>(MetadataProc::kSymlink);
  EXPECT_EQ(symlink.link(), "some/target");
  EXPECT_EQ(symlink.name(), "link");

  // umask: as given when 0 or more, the caller's (022) for -1, and none
  // when the caller has none either.
  struct Case {
    int32_t umask;
    // Left empty, the test context keeps its own umask, which the second row expects to be 022.
    // The value uint32_t(-1) marks a caller that has none.
    std::optional<uint32_t> caller_umask;
    std::optional<uint32_t> sent;
  };
  const Case cases[] = {{007, {}, 007}, {-1, {}, 022}, {-1, uint32_t(-1), std::nullopt}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    testing_support::PosixTestContext caller(0, 0);
    if (c.caller_umask) caller.Update(0, 0, 4711, nullptr, *c.caller_umask);
    // The operations take the umask from the context installed here, so this must come after
    // Update() and before the calls.
    caller_.emplace(&caller);
    pbrpc::Stat directory;
    operations_->MakeDirectory(0, kRootDirectoryId, "dir" + std::to_string(n), 0777, c.umask, &directory);
    const auto mkdir = LastRequest<pbrpc::MkdirRequest>(MetadataProc::kMkdir);
    // Presence is checked apart from the value, since an unset protobuf field reads as its default
    // and would look like a umask that was sent.
    EXPECT_EQ(mkdir.has_umask(), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(mkdir.umask(), *c.sent);
    }
    EXPECT_FALSE(mkdir.has_is_tmp_directory());
    pbrpc::Stat fifo;
    // The mode is octal: 010000 is the FIFO type and 0644 the permissions. The 7 is the device
    // number, which must reach the service unchanged whatever the type.
    operations_->CreateSpecialFile(0, kRootDirectoryId, "fifo" + std::to_string(n), 010644, c.umask, 7, &fifo);
    const auto special = LastRequest<pbrpc::CreateSpecialFileRequest>(MetadataProc::kCreateSpecialFile);
    EXPECT_EQ(special.has_umask(), c.sent.has_value());
    EXPECT_EQ(special.rdev(), 7);
    ++n;
  }
  // caller_ still points at a context that ended with the loop body, so it goes back to the
  // fixture's root context before the next operation.
  caller_.emplace(&root_);

  // Every new name, and the readlink above, came from the cache.
  EXPECT_EQ(PosixCalls(MetadataProc::kReadlink), 0u);
  // At least one name from each turn of the loop, so caching is shown not to depend on which umask
  // was sent.
  for (const char* name : {"link", "dir0", "fifo1", "dir2"}) {
    EXPECT_GT(LookUpId(kRootDirectoryId, name), 0) << name;
  }
  EXPECT_EQ(PosixCalls(MetadataProc::kLookupEntry), 0u);
  // A link of the symbolic link joins the cache as well.
  pbrpc::Stat linked;
  // The hard link is to the symbolic link itself, not to what it points at, so the same file id
  // comes back.
  operations_->Link(0, file_id_t(stat.file_id()), "second", kRootDirectoryId, &linked);
  EXPECT_EQ(linked.file_id(), stat.file_id());
  EXPECT_EQ(LookUpId(kRootDirectoryId, "second"), stat.file_id());
  EXPECT_EQ(PosixCalls(MetadataProc::kLookupEntry), 0u);
}

TEST_F(InodeNamespaceTest, ARefusedCreationDropsTheNegativeEntryOfItsName) {
  struct Case {
    const char* what;
    std::function<void(InodeOperations&, const std::string&, int64_t)> create;
  };
  pbrpc::FileMetadataCacheConfiguration configuration;
  // One minute keeps the negative entries alive throughout the test. If one expired early, the
  // second lookup would already find the other client's file and the refused creation would have
  // nothing left to drop.
  configuration.set_negative_cache_ttl_ms(60'000);
  operations_->ApplyCacheConfiguration(configuration);
  // Serves the link and rename rows. The refused rename leaves it in place.
  const int64_t source = metadata().MakeFile(1, "source");
  const Case cases[] = {
      {"symlink", [](InodeOperations& o, const std::string& n, int64_t) {
         pbrpc::Stat s;
         o.Symlink(0, kRootDirectoryId, n, "t", &s);
       }},
      {"mknod", [](InodeOperations& o, const std::string& n, int64_t) {
         pbrpc::Stat s;
         o.CreateSpecialFile(0, kRootDirectoryId, n, 010644, 0, 0, &s);
       }},
      {"mkdir", [](InodeOperations& o, const std::string& n, int64_t) {
         pbrpc::Stat s;
         o.MakeDirectory(0, kRootDirectoryId, n, 0755, 0, &s);
       }},
      {"link", [](InodeOperations& o, const std::string& n, int64_t id) {
         pbrpc::Stat s;
         o.Link(0, file_id_t(id), n, kRootDirectoryId, &s);
       }},
      {"rename", [](InodeOperations& o, const std::string& n, int64_t) {
         // The true makes the service refuse an existing target. With false, the rename would
         // replace the other client's file and never answer EEXIST.
         o.Rename(0, kRootDirectoryId, "source", kRootDirectoryId, n, true, 0, 0, false, false, false, false);
       }},
  };
  // For "taken-mkdir" the lookups run -ENOENT from the service, -ENOENT again from the stale
  // negative entry, then the other file's id once mkdir was refused. EEXIST proves that the name
  // exists, so keeping the negative entry would hide it for the rest of its lifetime.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("taken-") + c.what;
    // This client saw the name absent; another one made it since.
    EXPECT_EQ(LookUpId(kRootDirectoryId, name), -ENOENT);
    // Made at the double directly, as another client would, so this client's cache is not told.
    const int64_t other = metadata().MakeFile(1, name);
    EXPECT_EQ(LookUpId(kRootDirectoryId, name), -ENOENT);
    EXPECT_EQ(ErrnoOf([&] { c.create(*operations_, name, source); }), EEXIST);
    EXPECT_EQ(LookUpId(kRootDirectoryId, name), other);
  }
}

TEST_F(InodeNamespaceTest, ACreationAnsweredWithoutAFileIdFailsAndCachesNothing) {
  for (const uint32_t proc : {MetadataProc::kSymlink, MetadataProc::kCreateSpecialFile}) {
    // Replaces the handler of both procedures with a successful answer that has no field set. The
    // EIO expected below is therefore the client's own verdict, not an errno from the service.
    metadata().server().Register(MetadataProc::kPosixInterfaceId, proc, [](const testcluster::Request&) {
      return testcluster::Response::Of(pbrpc::SymlinkResponse());
    });
  }
  ScopedLogCapture log;
  pbrpc::Stat stat;
  EXPECT_EQ(ErrnoOf([&] { operations_->Symlink(0, kRootDirectoryId, "s", "t", &stat); }), EIO);
  EXPECT_EQ(ErrnoOf([&] { operations_->CreateSpecialFile(0, kRootDirectoryId, "c", 020644, 0, 1, &stat); }), EIO);
  EXPECT_TRUE(log.Contains("symlink of volume " + metadata().volume_uuid() + " answered without a file id"));
  pbrpc::Stat root;
  int32_t timeout = 0;
  // The parent's listing and times were left alone: nothing of it is cached.
  EXPECT_FALSE(operations_->metadata_cache()->GetStat("root", "", 0, kRootDirectoryId, &root, {}, &timeout, nullptr));
}

// A fault that lets the call do its work and then rewrites its answer.
template <typename Answer>
MetadataFault EditedAnswer(uint32_t proc_id, std::function<void(Answer*)> edit) {
  MetadataFault fault;
  fault.kind = MetadataFault::Kind::kEditAnswer;
  fault.interface_id = MetadataProc::kPosixInterfaceId;
  fault.proc_id = proc_id;
  // The edit is captured by value because the fault outlives this function. What the edit itself
  // captured by reference must still live when the answer is rewritten.
  fault.edit_answer = [edit](std::string* message) {
    Answer answer;
    // A failed ASSERT returns from this lambda only: the test is marked as failed, but the answer
    // still goes out unedited.
    ASSERT_TRUE(answer.ParseFromString(*message));
    edit(&answer);
    *message = answer.SerializeAsString();
  };
  return fault;
}

TEST_F(InodeNamespaceTest, AnAnswerThatMakesADirectoryItsOwnDescendantFailsWithEio) {
  // A cached loop would send path walks, tree copies and the cache's own
  // walks round in circles.
  const int64_t dir = metadata().MakeDirectory(1, "d");
  const file_id_t d(dir);
  const int64_t file = metadata().MakeFile(dir, "f");
  // Plants two loops at the double: "self" leads back to the directory and "top" leads up to the
  // root, file id 1.
  metadata().LinkWithAnyName(dir, "self", dir);
  metadata().LinkWithAnyName(dir, "top", 1);
  ScopedLogCapture log;

  // Lookups: the directory itself and the root are no child of a
  // directory; nothing of the answer is cached, so a second lookup asks
  // again.  "." and ".." and sound names are looked up as before.
  EXPECT_EQ(LookUpId(d, "self"), -EIO);
  EXPECT_EQ(log.Count("lookupEntry of \"self\" in directory " + std::to_string(dir) + " of volume " +
                      metadata().volume_uuid() + " answered file " + std::to_string(dir) +
                      ", which would make a directory its own descendant"),
            1);
  const size_t lookups = PosixCalls(MetadataProc::kLookupEntry);
  EXPECT_EQ(LookUpId(d, "self"), -EIO);
  EXPECT_EQ(PosixCalls(MetadataProc::kLookupEntry), lookups + 1);
  EXPECT_EQ(LookUpId(d, "top"), -EIO);
  // A lookup is judged by its own answer alone, so a sound name works even though its directory
  // holds bad entries. A listing is judged as a whole.
  EXPECT_EQ(LookUpId(d, "f"), file);

  // A listing with such an entry fails as a whole, and stays uncached.
  const auto list = [&] {
    operations_->ReadDirIncremental(0, d, false, true, true, false, "", 0,
                                    [](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool,
                                       const std::string&) { return true; });
  };
  EXPECT_EQ(ErrnoOf(list), EIO);
  EXPECT_TRUE(log.Contains("The listing of directory " + std::to_string(dir) + " of volume " +
                           metadata().volume_uuid() + " names file " + std::to_string(dir) +
                           " as its entry \"self\""));
  const size_t readdirs = PosixCalls(MetadataProc::kReaddir);
  EXPECT_EQ(ErrnoOf(list), EIO);
  EXPECT_EQ(PosixCalls(MetadataProc::kReaddir), readdirs + 1);

  // Answers of changes that name the directory (or the root) as the entry
  // made, linked or moved.  The service did change: the client fails the
  // call and keeps nothing of it.
  struct Case {
    // Must start with the procedure's name and a space: the part before the first space is cut off
    // below and looked for in the log, for instance "mkdir" from the first row.
    const char* what;
    MetadataFault fault;
    std::function<void()> call;
  };
  const int64_t other = metadata().MakeFile(dir, "other");
  const int64_t replaced = metadata().MakeFile(dir, "replaced");
  pbrpc::Stat stat;
  // The edits and calls capture local variables by reference, so the rows are usable only within
  // this test body. In the last row the moved file is right but the id to forget is the directory
  // itself; acting on it would forget the directory that holds both names.
  const Case cases[] = {
      {"mkdir answered with its parent",
       EditedAnswer<pbrpc::MkdirResponse>(MetadataProc::kMkdir,
                                          [&](pbrpc::MkdirResponse* a) { a->mutable_stat()->set_file_id(dir); }),
       [&] { operations_->MakeDirectory(0, d, "new", 0755, -1, &stat); }},
      {"symlink answered with the root",
       EditedAnswer<pbrpc::SymlinkResponse>(MetadataProc::kSymlink,
                                            [&](pbrpc::SymlinkResponse* a) { a->mutable_stat()->set_file_id(1); }),
       [&] { operations_->Symlink(0, d, "sym", "t", &stat); }},
      {"createOrOpen answered with its parent",
       EditedAnswer<pbrpc::openResponse>(MetadataProc::kCreateOrOpen,
                                         [&](pbrpc::openResponse* a) { a->mutable_stat()->set_file_id(dir); }),
       [&] {
         // Takes ownership of the handle, so that one returned against expectation is still
         // released.
         std::unique_ptr<FileHandle> handle(operations_->Open(OpenParameters{
             .parent_id = d,
             .name = "made",
             .flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR | pbrpc::SYSTEM_V_FCNTL_H_O_CREAT,
             .mode = 0644,
             .stat = &stat}));
       }},
      {"link answered with its new parent",
       EditedAnswer<pbrpc::LinkResponse>(MetadataProc::kLink,
                                         [&](pbrpc::LinkResponse* a) { a->mutable_stat()->set_file_id(dir); }),
       [&] { operations_->Link(0, file_id_t(file), "linked", d, &stat); }},
      {"rename answered with its new parent",
       EditedAnswer<pbrpc::RenameResponse>(MetadataProc::kRename,
                                           [&](pbrpc::RenameResponse* a) { a->mutable_stat()->set_file_id(dir); }),
       [&] { operations_->Rename(0, d, "f", d, "g", false, 0, 0, false, false, false, false); }},
      {"rename replacing its own parent",
       EditedAnswer<pbrpc::RenameResponse>(
           MetadataProc::kRename, [&](pbrpc::RenameResponse* a) { a->set_target_file_id_to_forget(dir); }),
       [&] { operations_->Rename(0, d, "other", d, "replaced", false, 0, 0, false, false, false, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metadata().AddFault(c.fault);
    // Makes the forget count below belong to this case alone.
    metadata().ClearCalls();
    // A capture for each case, so that the counts of exactly 1 are not raised by the messages of
    // earlier cases.
    ScopedLogCapture case_log;
    EXPECT_EQ(ErrnoOf(c.call), EIO);
    EXPECT_EQ(PosixCalls(MetadataProc::kForgetEntry), 0u) << "nothing is forgotten, no data deleted";
    const std::string call(c.what, std::strchr(c.what, ' '));
    EXPECT_EQ(case_log.Count(call + " of \""), 1);
    EXPECT_EQ(case_log.Count("which would make a directory its own descendant"), 1);
  }
  // The cache learnt nothing from those answers: the names lead where the
  // service says.
  EXPECT_EQ(LookUpId(d, "g"), file);
  EXPECT_EQ(LookUpId(d, "replaced"), other);
  EXPECT_EQ(LookUpId(d, "linked"), file);
  EXPECT_TRUE(metadata().Exists(replaced)) << "the double never forgets by itself";
  // An id above that of the directory rules out three wrong results at once: a negative errno, the
  // root's 1 and the directory's own id from the edited answer.
  EXPECT_GT(LookUpId(d, "new"), dir);
  EXPECT_GT(LookUpId(d, "made"), dir);
}

TEST_F(InodeNamespaceTest, ANewDirectoryStartsWithAnEmptyCachedListingInEitherOrder) {
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported);
    // The double's volume answers mkdir with or without the entry order.
    metadata().server().Register(
        MetadataProc::kPosixInterfaceId, MetadataProc::kMkdir, [&, reported](const testcluster::Request& request) {
          pbrpc::MkdirRequest mkdir;
          mkdir.ParseFromString(std::string(request.message));
          const int64_t id = metadata().MakeDirectory(mkdir.parent_id(), mkdir.name());
          pbrpc::MkdirResponse response;
          *response.mutable_stat() = *metadata().Stat(id);
          if (reported) response.set_entry_order(pbrpc::ORDER_SIGNED);
          return testcluster::Response::Of(response);
        });
    // The parent's attributes are cached (the listing starts from them).
    EXPECT_GT(LookUpId(kRootDirectoryId, "."), 0);
    ScopedLogCapture log;
    pbrpc::Stat directory;
    const std::string name = reported ? "signed" : "unsigned";
    operations_->MakeDirectory(0, kRootDirectoryId, name, 0755, 0, &directory);
    // The second creation gives the warning a chance to repeat within one turn. It also overwrites
    // the attributes, so the directory listed below is this second one.
    operations_->MakeDirectory(0, kRootDirectoryId, name + "2", 0755, 0, &directory);
    // At most once per process, and never when the order is reported.
    const int warnings = log.Count("Mkdir response does not contain directory order information");
    // Zero is allowed even when the order is missing, since an earlier mkdir in this process may
    // already have used up the single warning.
    EXPECT_LE(warnings, 1);
    if (reported) {
      EXPECT_EQ(warnings, 0);
    }

    std::vector<std::string> names;
    const size_t readdirs = PosixCalls(MetadataProc::kReaddir);
    operations_->ReadDirIncremental(0, file_id_t(directory.file_id()), false, true, true, false, "", 0,
                                    [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool, const std::string&) {
                                      names.push_back(entry.name());
                                      return true;
                                    });
    // Both turns expect the same two entries in the same sequence. The unchanged readdir count
    // then shows that they came from the listing cached at creation.
    EXPECT_EQ(names, (std::vector<std::string>{"..", "."}));
    EXPECT_EQ(PosixCalls(MetadataProc::kReaddir), readdirs);
  }
}

TEST_F(InodeNamespaceTest, UnlinkForgetsTheLastNameAndDeletesOnlyDataTheFileHeld) {
  struct Case {
    const char* what;
    int64_t size;
    bool second_link;
    bool forget;
    // Concerns the storage double only. It differs from the forget flag in the empty file's row:
    // the metadata goes, but no deletion is sent for a file that held no data.
    bool data_deleted;
  };
  // With a second link, the 4096 bytes still belong to a living file. With size 0 the last name is
  // gone, so the file is forgotten, yet its empty stripe file stays at the storage double, which
  // shows that no deletion was sent. Only the last row does both.
  const Case cases[] = {
      {"another name is left", 4096, true, false, false},
      {"an empty file never truncated", 0, false, true, false},
      {"a file with data", 4096, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metadata().ClearCalls();
    const std::string name = std::string("u-") + c.what;
    const int64_t id = FileWithData(name, c.size);
    if (c.size == 0) {
      // Nothing at the storage double beyond an empty stripe file.
      cluster_.files().store().SetSizeAndTruncateEpoch(cluster_.files().StripeFileId(id, 0, 0), 0, 0);
    }
    if (c.second_link) {
      pbrpc::Stat linked;
      operations_->Link(0, file_id_t(id), name + "-2", kRootDirectoryId, &linked);
    }
    // Puts the name into the cache first; otherwise the -ENOENT after the unlink would say nothing
    // about its removal from there.
    EXPECT_EQ(LookUpId(kRootDirectoryId, name), id);
    // Expectations of 0 and -1 are not sent; the tombstone flag always is.
    operations_->Unlink(0, kRootDirectoryId, name, 0, -1, false);
    const auto request = LastRequest<pbrpc::UnlinkRequest>(MetadataProc::kUnlink);
    EXPECT_FALSE(request.has_expected_atime());
    EXPECT_FALSE(request.has_expected_ctime());
    ASSERT_TRUE(request.has_create_metadata_tombstone());
    EXPECT_FALSE(request.create_metadata_tombstone());

    const std::vector<Forgotten> expected =
        c.forget ? std::vector<Forgotten>{{id, 1, name}} : std::vector<Forgotten>{};
    EXPECT_EQ(Forgets(), expected);
    EXPECT_EQ(metadata().Exists(id), !c.forget);
    if (c.data_deleted) {
      // Polled, because the deletion at the storage may finish after Unlink() has returned.
      EXPECT_TRUE(WaitUntil([&] { return !DataStored(id); }));
    } else {
      EXPECT_TRUE(DataStored(id));
    }
    // The name is gone from the cache at once.
    const size_t lookups = PosixCalls(MetadataProc::kLookupEntry);
    EXPECT_EQ(LookUpId(kRootDirectoryId, name), -ENOENT);
    // One more lookup is allowed, as the cache may either answer the absence itself or ask the
    // service.
    EXPECT_LE(PosixCalls(MetadataProc::kLookupEntry), lookups + 1);
  }
}

TEST_F(InodeNamespaceTest, AFileUnlinkedWhileOpenIsForgottenAndDeletedAtItsLastClose) {
  // Empty when unlinked: what the open handle writes afterwards must still
  // be deleted at the storage double.
  const int64_t id = metadata().MakeFile(1, "open");
  std::unique_ptr<FileHandle> handle = Open(id, "/open");
  // The file is still open here, so the unlink takes away the name and leaves the forget to the
  // close of the handle.
  UnlinkName("open");
  EXPECT_TRUE(Forgets().empty());
  EXPECT_TRUE(metadata().Exists(id));

  const std::string data(10'000, 'd');
  // Judged by its size at the unlink, 0, this file would keep its data at the storage like the
  // empty file in the test above. These 10,000 bytes must count at the close instead.
  ASSERT_EQ(handle->Write(data.data(), Range(0, data.size()), false, false, {}), 10'000);
  // Brings the data to the storage double; without it, the later absence of data would prove
  // nothing.
  handle->Flush();
  ASSERT_TRUE(DataStored(id));

  handle.reset();
  // The forget may arrive after the handle's destructor returns, so it is awaited before it is
  // compared. It still carries the parent and name of the unlink.
  EXPECT_TRUE(WaitUntil([&] { return !Forgets().empty(); }));
  EXPECT_EQ(Forgets(), (std::vector<Forgotten>{{id, 1, "open"}}));
  EXPECT_FALSE(metadata().Exists(id));
  EXPECT_TRUE(WaitUntil([&] { return !DataStored(id); }));
}

TEST_F(InodeNamespaceTest, RenameMovesTheCachedNameAndForgetsAReplacedTargetAtItsLastClose) {
  // A name onto itself: nothing is sent, nothing counted.
  const int64_t source = metadata().MakeFile(1, "source");
  const int64_t updates = CounterValue("/metadata/lowlevel/updates");
  RenameName("source", "source");
  EXPECT_EQ(PosixCalls(MetadataProc::kRename), 0u);
  EXPECT_EQ(CounterValue("/metadata/lowlevel/updates"), updates);

  // No target: the forget still goes, with file id 0 and the source name.
  RenameName("source", "moved");
  EXPECT_EQ(Forgets(), (std::vector<Forgotten>{{0, 1, "source"}}));
  const auto request = LastRequest<pbrpc::RenameRequest>(MetadataProc::kRename);
  // RenameName passes false for every flag. These three are sent even so, while the others and the
  // expected time are left out, which is why presence is checked rather than value.
  EXPECT_TRUE(request.has_fail_if_target_exists());
  EXPECT_TRUE(request.has_no_update_target_parent_directory_timestamps());
  EXPECT_TRUE(request.has_create_metadata_tombstone_for_target());
  EXPECT_FALSE(request.has_replace_all_links());
  EXPECT_FALSE(request.has_prepend_source_as_version());
  EXPECT_FALSE(request.has_expected_target_atime());
  EXPECT_EQ(LookUpId(kRootDirectoryId, "moved"), source);
  // Must come before the lookup of "source", which may itself ask the service.
  EXPECT_EQ(PosixCalls(MetadataProc::kLookupEntry), 0u);
  EXPECT_EQ(LookUpId(kRootDirectoryId, "source"), -ENOENT);

  // A target open here stays readable until its handle closes.
  metadata().ClearCalls();
  const int64_t target = FileWithData("target", 0);
  std::unique_ptr<FileHandle> handle = Open(target, "/target");
  const std::string data(5'000, 't');
  ASSERT_EQ(handle->Write(data.data(), Range(0, data.size()), false, false, {}), 5'000);
  handle->Flush();
  RenameName("moved", "target");
  EXPECT_TRUE(Forgets().empty());
  EXPECT_EQ(LookUpId(kRootDirectoryId, "target"), source);
  // The name "target" leads to the moved file by now, but the handle goes on reading the replaced
  // one.
  EXPECT_EQ(ReadAll(handle.get(), 5'000), data);
  EXPECT_TRUE(DataStored(target));

  handle.reset();
  EXPECT_TRUE(WaitUntil([&] { return !Forgets().empty(); }));
  // The id is that of the replaced file, but the name is the source's, "moved", just as in the
  // rename without a target.
  EXPECT_EQ(Forgets(), (std::vector<Forgotten>{{target, 1, "moved"}}));
  EXPECT_TRUE(WaitUntil([&] { return !DataStored(target); }));

  // A target that keeps another name is not forgotten, and its cached name
  // leads to the moved file all the same.
  const int64_t kept = metadata().MakeFile(1, "kept");
  pbrpc::Stat linked;
  operations_->Link(0, file_id_t(kept), "kept-too", kRootDirectoryId, &linked);
  // Caches the target's name with its old id, so the rename has a stale entry to overwrite.
  EXPECT_EQ(LookUpId(kRootDirectoryId, "kept"), kept);
  const int64_t replacement = metadata().MakeFile(1, "replacement");
  EXPECT_EQ(LookUpId(kRootDirectoryId, "replacement"), replacement);
  RenameName("replacement", "kept");
  EXPECT_EQ(LookUpId(kRootDirectoryId, "kept"), replacement);
  EXPECT_EQ(LookUpId(kRootDirectoryId, "kept-too"), kept);
}

TEST_F(InodeNamespaceTest, AFailedForgetIsLoggedAndTheRemovalStands) {
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename);
    const std::string name = rename ? "renamed" : "unlinked";
    const int64_t id = FileWithData(name, 100);
    // The file whose forget will fail: the unlinked file itself, or the one the rename replaces.
    const int64_t target = rename ? metadata().MakeFile(1, name + "-target") : id;
    EXPECT_EQ(LookUpId(kRootDirectoryId, name), id);
    // Only the forget fails. The unlink or rename before it has already taken effect at the
    // service, so the client logs the error instead of failing the call.
    metadata().AddFault({.kind = MetadataFault::Kind::kErrno,
                         .interface_id = MetadataProc::kPosixInterfaceId,
                         .proc_id = MetadataProc::kForgetEntry,
                         .posix_errno = EIO});
    ScopedLogCapture log;
    if (rename) {
      RenameName(name, name + "-target");
      EXPECT_EQ(LookUpId(kRootDirectoryId, name + "-target"), id);
    } else {
      UnlinkName(name);
    }
    EXPECT_TRUE(log.Contains("Failed to forget file file_id_t{" + std::to_string(target) + "}"));
    // The old name is not served from the cache.
    EXPECT_EQ(LookUpId(kRootDirectoryId, name), -ENOENT);
    // After the unlink, the data stay because the forget did not succeed. After the rename, this
    // is the moved file, which lives on under its new name.
    EXPECT_TRUE(DataStored(id));
  }
}

TEST_F(InodeNamespaceTest, DeleteDirectoryReturnsBeforeItsForgetIsAnswered) {
  const int64_t directory = metadata().MakeDirectory(1, "gone");
  EXPECT_EQ(LookUpId(kRootDirectoryId, "gone"), directory);
  // Holds back the answer to the forget. If DeleteDirectory() waited for it, the call below would
  // not return, as the release comes only later in this same thread.
  metadata().AddFault({.kind = MetadataFault::Kind::kHold,
                       .interface_id = MetadataProc::kPosixInterfaceId,
                       .proc_id = MetadataProc::kForgetEntry});
  EXPECT_EQ(operations_->DeleteDirectory(0, kRootDirectoryId, "gone"), file_id_t(directory));
  // The forget runs apart from the call, so its arrival is awaited before the requests are read.
  ASSERT_TRUE(metadata().WaitForCalls(MetadataProc::kPosixInterfaceId, MetadataProc::kForgetEntry, 1));
  EXPECT_TRUE(operations_->HasPendingOperations());
  EXPECT_EQ(Forgets(), (std::vector<Forgotten>{{directory, 1, "gone"}}));
  EXPECT_EQ(LookUpId(kRootDirectoryId, "gone"), -ENOENT);

  // Lets the outstanding forget finish, after which the operations must report nothing pending.
  metadata().server().ReleaseHeldResponses();
  EXPECT_TRUE(WaitUntil([&] { return !operations_->HasPendingOperations(); }));
  // A refused rmdir leaves the cache as it was.
  EXPECT_EQ(ErrnoOf([&] { operations_->DeleteDirectory(0, kRootDirectoryId, "gone"); }), ENOENT);
}

TEST_F(InodeNamespaceTest, AForgetThatOutlivesItsVolumeIsSkipped) {
  const int64_t id = metadata().MakeFile(1, "late");
  std::unique_ptr<FileHandle> handle = Open(id, "/late");
  UnlinkName("late");
  // The handle keeps the file open after the volume has ended.
  StopVolume();
  // Started before the handle is reset, because the message is logged by the close itself. For the
  // same reason, it can be checked at once, without waiting.
  ScopedLogCapture log;
  handle.reset();
  EXPECT_TRUE(log.Contains("is closed: file file_id_t{" + std::to_string(id) + "} is not forgotten"));
  EXPECT_TRUE(Forgets().empty());
}

}  // namespace
}  // namespace velmora
