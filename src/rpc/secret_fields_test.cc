#include "rpc/secret_fields.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/freed_memory_watch.h"
#include "testing/SecretFieldsTest.pb.h"

namespace velmora::rpc {
namespace {

using secrettest::SecretHolder;
using secrettest::SecretLeaf;
using testing_support::FreedMemoryWatch;

// Longer than a short string's inline room, so each value has a heap block.
std::string Secret(char tag) { return std::string(40, tag) + "-secret"; }

// Secrets at every depth: a leaf, repeated leaves, a marked message field,
// repeated secret strings and bytes.
std::unique_ptr<SecretHolder> FilledHolder() {
  auto holder = std::make_unique<SecretHolder>();
  holder->set_owner("owner");
  holder->set_note("note");
  SecretLeaf* leaf = holder->mutable_leaf();
  leaf->set_name("leaf");
  leaf->set_password(Secret('p'));
  leaf->set_key(Secret('k'));
  leaf->add_tokens(Secret('t'));
  leaf->add_salts(Secret('s'));
  leaf->set_pin(1234);
  holder->add_leaves()->set_key(Secret('r'));
  holder->mutable_sealed()->set_key(Secret('x'));
  holder->mutable_sealed()->set_comment("sealed");
  return holder;
}

TEST(SecretFieldsTest, WipeClearsEverySecretAndKeepsTheRest) {
  std::unique_ptr<SecretHolder> holder = FilledHolder();
  WipeSecrets(holder.get());
  EXPECT_FALSE(holder->leaf().has_password());
  EXPECT_FALSE(holder->leaf().has_key());
  EXPECT_EQ(holder->leaf().tokens_size(), 0);
  EXPECT_EQ(holder->leaf().salts_size(), 0);
  EXPECT_FALSE(holder->leaves(0).has_key());
  EXPECT_FALSE(holder->sealed().has_key());
  // Values that are not secret, and marked values of other types, stay.
  EXPECT_EQ(holder->owner(), "owner");
  EXPECT_EQ(holder->note(), "note");
  EXPECT_EQ(holder->leaf().name(), "leaf");
  EXPECT_EQ(holder->leaf().pin(), 1234);
  EXPECT_EQ(holder->sealed().comment(), "sealed");
}

TEST(SecretFieldsTest, NoSecretReachesFreedMemoryAfterAWipe) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
  for (const char tag : {'p', 'k', 't', 's', 'r', 'x'}) {
    SCOPED_TRACE(tag);
    {
      std::unique_ptr<SecretHolder> unwiped = FilledHolder();
      FreedMemoryWatch watch(Secret(tag));
      unwiped.reset();
      EXPECT_GT(watch.found(), 0) << "the watch sees a secret that was not wiped";
    }
    std::unique_ptr<SecretHolder> holder = FilledHolder();
    FreedMemoryWatch watch(Secret(tag));
    WipeSecrets(holder.get());
    holder.reset();
    EXPECT_EQ(watch.found(), 0);
  }
}

// A copy that replaces another frees nothing that still holds the old
// secret, also when the new value needs a larger block; a copy onto itself
// keeps its secrets.
TEST(SecretFieldsTest, AssignmentWipesTheSecretsItReplaces) {
  SecretHolder target;
  target.mutable_leaf()->set_key(Secret('o'));
  SecretHolder source;
  source.mutable_leaf()->set_key(std::string(200, 'n'));
  source.set_owner("new");
  if (FreedMemoryWatch::Available()) {
    FreedMemoryWatch watch(Secret('o'));
    AssignWipingSecrets(&target, source);
    EXPECT_EQ(watch.found(), 0);
  } else {
    AssignWipingSecrets(&target, source);
  }
  EXPECT_EQ(target.leaf().key(), std::string(200, 'n'));
  EXPECT_EQ(target.owner(), "new");
  AssignWipingSecrets(&target, target);
  EXPECT_EQ(target.leaf().key(), std::string(200, 'n'));
}

}  // namespace
}  // namespace velmora::rpc
