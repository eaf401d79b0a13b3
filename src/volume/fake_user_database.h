#pragma once

// A user and group database of a test's own, put in place of the C
// library's for the object's life (tests of the name mapping: this machine's
// database has neither the users nor the groups the tests need, and cannot
// misbehave on demand).
//
//   FakeUserDatabase database({{"alice", 1000, 100, {4, 24}}}, {{"users", 100}});
//   EXPECT_EQ(UIDToUsername(1000, true), "alice");
//   EXPECT_EQ(database.calls(), 1);
//
// Entries are written into the caller's buffer as the C library writes
// them, with ERANGE when the buffer is too small.  One object at a time.

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "volume/user_database.h"

namespace velmora::testing_support {

class FakeUserDatabase {
 public:
  struct User {
    std::string name;
    uint32_t uid;
    uint32_t gid;  // the primary group
    std::vector<uint32_t> supplementary;
  };
  struct Group {
    std::string name;
    uint32_t gid;
  };

  FakeUserDatabase(std::vector<User> users, std::vector<Group> groups)
      : users_(std::move(users)), groups_(std::move(groups)), scope_(&table_) {
    current_ = this;
  }
  ~FakeUserDatabase() { current_ = nullptr; }
  FakeUserDatabase(const FakeUserDatabase&) = delete;
  FakeUserDatabase& operator=(const FakeUserDatabase&) = delete;

  // Calls into the database so far, getgrouplist included.
  int calls() const { return calls_.load(); }
  // Every later call answers `error` (0 again answers normally).
  void FailEveryCallWith(int error) { error_ = error; }
  // getgrouplist answers -1 (too small) whatever the room.
  void NeverFitGroupList() { group_list_never_fits_ = true; }

 private:
  // Lays `texts` out in `buffer` and returns their addresses, or an empty
  // vector when they do not fit into `length` bytes.
  static std::vector<char*> Place(const std::vector<std::string>& texts, char* buffer,
                                  size_t length) {
    std::vector<char*> placed;
    size_t used = 0;
    for (const std::string& text : texts) {
      if (used + text.size() + 1 > length) return {};
      std::memcpy(buffer + used, text.c_str(), text.size() + 1);
      placed.push_back(buffer + used);
      used += text.size() + 1;
    }
    return placed;
  }

  static int Start() {
    ++current_->calls_;
    return current_->error_;
  }

  static int FillUser(const User* user, struct passwd* entry, char* buffer, size_t length,
                      struct passwd** result) {
    if (user == nullptr) return 0;
    const std::vector<char*> texts = Place({user->name, "x", "", "/", "/bin/sh"}, buffer, length);
    if (texts.empty()) return ERANGE;
    *entry = {texts[0], texts[1], user->uid, user->gid, texts[2], texts[3], texts[4]};
    *result = entry;
    return 0;
  }

  static int FillGroup(const Group* group, struct group* entry, char* buffer, size_t length,
                       struct group** result) {
    if (group == nullptr) return 0;
    // The member list: one null pointer at an aligned place after the texts.
    const size_t texts_length = group->name.size() + 3;
    const size_t members_at = (texts_length + alignof(char*) - 1) / alignof(char*) * alignof(char*);
    if (members_at + sizeof(char*) > length) return ERANGE;
    const std::vector<char*> texts = Place({group->name, "x"}, buffer, length);
    char** members = reinterpret_cast<char**>(buffer + members_at);
    members[0] = nullptr;
    *entry = {texts[0], texts[1], group->gid, members};
    *result = entry;
    return 0;
  }

  static int GetPwUid(uid_t uid, struct passwd* entry, char* buffer, size_t length,
                      struct passwd** result) {
    *result = nullptr;
    if (const int error = Start()) return error;
    const auto& users = current_->users_;
    const auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.uid == uid; });
    return FillUser(it == users.end() ? nullptr : &*it, entry, buffer, length, result);
  }

  static int GetPwNam(const char* name, struct passwd* entry, char* buffer, size_t length,
                      struct passwd** result) {
    *result = nullptr;
    if (const int error = Start()) return error;
    const auto& users = current_->users_;
    const auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
    return FillUser(it == users.end() ? nullptr : &*it, entry, buffer, length, result);
  }

  static int GetGrGid(gid_t gid, struct group* entry, char* buffer, size_t length,
                      struct group** result) {
    *result = nullptr;
    if (const int error = Start()) return error;
    const auto& groups = current_->groups_;
    const auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.gid == gid; });
    return FillGroup(it == groups.end() ? nullptr : &*it, entry, buffer, length, result);
  }

  static int GetGrNam(const char* name, struct group* entry, char* buffer, size_t length,
                      struct group** result) {
    *result = nullptr;
    if (const int error = Start()) return error;
    const auto& groups = current_->groups_;
    const auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
    return FillGroup(it == groups.end() ? nullptr : &*it, entry, buffer, length, result);
  }

  // As the C library: the given group first, then the user's other groups.
  static int GetGroupList(const char* user, gid_t group, gid_t* ids, int* count) {
    ++current_->calls_;
    std::vector<gid_t> list = {group};
    for (const User& u : current_->users_) {
      if (u.name != user) continue;
      for (const uint32_t gid : u.supplementary) {
        if (gid != group) list.push_back(gid);
      }
    }
    const int needed = static_cast<int>(list.size());
    if (current_->group_list_never_fits_ || needed > *count) {
      *count = needed;
      return -1;
    }
    std::copy(list.begin(), list.end(), ids);
    *count = needed;
    return needed;
  }

  static inline FakeUserDatabase* current_ = nullptr;

  const std::vector<User> users_;
  const std::vector<Group> groups_;
  std::atomic<int> calls_{0};
  std::atomic<int> error_{0};
  std::atomic<bool> group_list_never_fits_{false};
  const UserDatabase table_{&GetPwUid, &GetPwNam, &GetGrGid, &GetGrNam, &GetGroupList};
  ScopedUserDatabase scope_;
};

}  // namespace velmora::testing_support
