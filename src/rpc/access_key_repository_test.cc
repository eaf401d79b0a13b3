/*
 * Exercises the access key repository and the status page that lists its bindings. Almost all of
 * the tests build their own repository with a made-up mounting uid, so bindings do not leak
 * between them; one test covers the process-wide instance. Attribute writes need a current
 * operation context, which a small scoped helper supplies, and refusals are compared by errno.
 * Several tests capture the log or the page's HTML to make sure that secrets and keys do not
 * appear there.
 */
#include "rpc/access_key_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include "base/json.h"
#include <optional>
#include <string>

#include "base/exceptions.h"
#include "base/text.h"
#include "rpc/users_status_page.h"
#include "tests/support/log_capture.h"
#include "threads/operation_context.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Passed to the constructor in place of the real effective uid, so the results do not depend on
// who runs the tests. Some tests write 1000 directly for an ordinary user binding.
constexpr uint32_t kMountingUid = 1000;
const std::string kKeyId = "AKIA0123456789abcdef";
// It shares its first 14 characters with kKeyId, so the two are told apart only by comparing the
// whole id.
const std::string kOtherKeyId = "AKIA0123456789zzzzzz";
// 10 + 2 + 10 + 10 + 8 = 40 characters, with both '+' and '/' among them, so each permitted kind
// of character is covered.
const std::string kSecret = "abcdefghij+/ABCDEFGHIJ0123456789klmnopqr";
const std::string kOtherSecret = "0000000000111111111122222222223333333333";
// md5 of kSecret's 40 characters.
const std::string kKeyHex = "cd 76 48 e9 ee 22 df 42 2c 35 39 af 30 59 7d 24";

// The caller of an attribute write: a context of a fixed uid, current on
// this thread while the object lives.
class AccessKeyCaller : public TestOperationContext {
 public:
  // The uid is set before the object becomes current, so code that asks for the caller sees the
  // right one. The object has to stay in scope for the whole attribute write, because a
  // registration without a caller is refused with EPERM.
  explicit AccessKeyCaller(uint32_t uid) {
    uid_ = uid;
    OperationContext::SetCurrent(this);
  }
  ~AccessKeyCaller() override { OperationContext::ClearCurrent(); }
};

std::string AccessKeyJson(const std::string& scope, const std::string& key_id = kKeyId,
                          const std::string& secret = kSecret, const char* context = nullptr) {
  nlohmann::json json = {
      {"access_key_id", key_id}, {"access_key_secret", secret}, {"access_key_scope", scope}};
  // A null context leaves the member out, while "" writes an empty one. The parser tells them
  // apart: for the scope "context" the first is refused and the second accepted.
  if (context != nullptr) {
    json["access_context"] = context;
  }
  return json.dump();
}

// The errno of the PosixErrorException `action` throws; 0 when it returns.
template <typename Action>
int ErrnoOf(Action action) {
  // Only PosixErrorException is caught. Another type, such as the JSON library's type error,
  // passes through and fails the test instead of being taken for a refusal.
  try {
    action();
  } catch (const PosixErrorException& e) {
    // Refusals carry just the errno; the explanation goes to the log, so the message has to stay
    // empty.
    EXPECT_STREQ(e.what(), "");
    return e.posix_errno();
  }
  return 0;
}

TEST(AccessKeyFormat, IdsAndSecrets) {
  EXPECT_TRUE(IsValidAccessKeyId(kKeyId));
  // In order: 19 characters, 21 characters, then two ids of the right length with a forbidden '-'
  // and a space, and the empty text.
  for (const std::string id : {"AKIA0123456789abcde", "AKIA0123456789abcdef0",
                               "AKIA0123456789abcd-f", "AKIA0123456789abcd f", ""}) {
    EXPECT_FALSE(IsValidAccessKeyId(id)) << id;
  }
  EXPECT_TRUE(IsValidAccessKeySecret(kSecret));
  EXPECT_FALSE(IsValidAccessKeySecret(kSecret.substr(1)));
  EXPECT_FALSE(IsValidAccessKeySecret(kSecret + "a"));
  // Still 40 characters long, so it is the '=' that gets it refused and not the length.
  EXPECT_FALSE(IsValidAccessKeySecret("abcdefghij+/ABCDEFGHIJ0123456789klmnopq="));
  EXPECT_TRUE(IsAccessContext("@handle"));
  EXPECT_FALSE(IsAccessContext("handle"));
  EXPECT_FALSE(IsAccessContext(""));
}

TEST(AccessKeyRepository, EnvironmentKeyBelongsToTheMountingUser) {
  ScopedLogCapture log;
  AccessKeyRepository repository(kKeyId + ":" + kSecret, kMountingUid);
  EXPECT_TRUE(log.Contains("Enabling access key authentication with key from "
                           "VELMORA_ACCESS_KEY for local user "));
  EXPECT_TRUE(log.Contains(" (uid 1000)"));
  EXPECT_EQ(repository.GetAccessKeyForUser(kMountingUid), kKeyId);
  // An environment key is a user key and not a client key, so the next uid does not fall back to
  // it.
  EXPECT_EQ(repository.GetAccessKeyForUser(kMountingUid + 1), "");
  EXPECT_EQ(repository.GetClientAccessKeyId(), "");
  // Comparing with a digest written out by hand pins the derivation to the secret's 40 characters
  // alone; adding the id or a line end would change it.
  EXPECT_EQ(FormatHexBytes(repository.GetAccessKey(kKeyId)), kKeyHex);
  EXPECT_EQ(repository.GetUserBindings().at(kMountingUid).key_id, kKeyId);
  EXPECT_THAT(JoinStrings(log.lines(), "\n"), Not(HasSubstr(kSecret)));
}

TEST(AccessKeyRepository, ProcessRepositoryReadsTheEnvironmentOnce) {
  // The variable has to be set before the first GetInstance call in this process, because the
  // instance is built then and kept. Another test that called it earlier would break this one.
  setenv(kAccessKeyEnvironmentVariable, (kKeyId + ":" + kSecret).c_str(), 1);
  AccessKeyRepository* repository = AccessKeyRepository::GetInstance();
  setenv(kAccessKeyEnvironmentVariable, (kOtherKeyId + ":" + kOtherSecret).c_str(), 1);
  EXPECT_EQ(AccessKeyRepository::GetInstance(), repository);
  unsetenv(kAccessKeyEnvironmentVariable);
  // The process-wide instance binds the key to the real effective uid, so kMountingUid would be
  // wrong here.
  EXPECT_EQ(repository->GetAccessKeyForUser(geteuid()), kKeyId);
  EXPECT_EQ(repository->GetAccessKey(kOtherKeyId), "");
}

// Each value breaks a single rule, and the expected line shows which check caught it: the number
// of pieces, then the id, then the secret.
TEST(AccessKeyRepository, MalformedEnvironmentKeysAreIgnored) {
  const std::string malformed = "Ignoring malformed access key in VELMORA_ACCESS_KEY, "
                                "expecting id:secret, ignoring";
  const std::string bad_id = "Wrong access key id format in VELMORA_ACCESS_KEY, ignoring";
  const std::string bad_secret = "Wrong access key secret format in VELMORA_ACCESS_KEY, ignoring";
  const struct {
    std::string value;
    std::string log_line;
  } cases[] = {
      {"", malformed},
      {kKeyId + kSecret, malformed},
      {kKeyId + ":" + kSecret + ":", malformed},
      {"a:" + kKeyId + ":" + kSecret, malformed},
      {kKeyId.substr(1) + ":" + kSecret, bad_id},
      {kKeyId + "0:" + kSecret, bad_id},
      {"AKIA0123456789abcd-f:" + kSecret, bad_id},
      {kKeyId + ":" + kSecret.substr(1) + "=", bad_secret},
  };
  for (const auto& c : cases) {
    // The capture has to exist before the repository, since the messages are written inside the
    // constructor.
    ScopedLogCapture log;
    AccessKeyRepository repository(c.value, kMountingUid);
    EXPECT_TRUE(log.Contains(c.log_line)) << c.value;
    EXPECT_EQ(repository.GetAccessKeyForUser(kMountingUid), "") << c.value;
    EXPECT_TRUE(repository.GetUserBindings().empty()) << c.value;
  }
}

TEST(AccessKeyRepository, ScopesDecideWhichKeyIdARequestCarries) {
  AccessKeyRepository repository(std::nullopt, kMountingUid);
  // Nothing has been registered yet, so these two lookups take the early return that skips the
  // lock.
  EXPECT_EQ(repository.GetAccessKeyForUser(0), "");
  EXPECT_EQ(repository.GetAccessKeyForContext("@handle"), (std::pair<std::string, std::string>()));

  ASSERT_TRUE(repository.RegisterAccessKeyForUser(1000, kKeyId, kSecret));
  ASSERT_TRUE(repository.RegisterClientAccessKey(kOtherKeyId, kOtherSecret));
  // The context shares its id with uid 1000, which is allowed because the secret is the same.
  ASSERT_TRUE(repository.RegisterAccessKeyForContext("handle", kKeyId, kSecret));
  EXPECT_EQ(repository.GetAccessKeyForUser(1000), kKeyId);
  // Neither uid 1001 nor uid 0 has a binding of its own, so both carry the client key id. Root
  // gets no special treatment in the lookup.
  EXPECT_EQ(repository.GetAccessKeyForUser(1001), kOtherKeyId);
  EXPECT_EQ(repository.GetAccessKeyForUser(0), kOtherKeyId);

  const auto [context_key_id, context_key] = repository.GetAccessKeyForContext("@handle");
  EXPECT_EQ(context_key_id, kKeyId);
  EXPECT_EQ(FormatHexBytes(context_key), kKeyHex);
  // An unknown handle gives two empty texts and does not fall back to the client key.
  EXPECT_EQ(repository.GetAccessKeyForContext("@other"), (std::pair<std::string, std::string>()));
  EXPECT_EQ(repository.GetContextBindings().count("@handle"), 1u);
  EXPECT_EQ(repository.GetAccessKey(kOtherKeyId).size(), 16u);
  EXPECT_EQ(repository.GetAccessKey("AKIAunknownunknown00"), "");
}

// Each value stops at a later step of the parser than a missing id does, or at the id itself. The
// key id appears in the expected line as soon as it has been read and found valid.
TEST(AccessKeyRepository, ParseRefusalsLogWithoutTheSecret) {
  const struct {
    std::string value;
    std::string log_line;  // empty: no Error line
  } cases[] = {
      {"[1, 2]", "Access key set failed: access_key_id should not be empty"},
      {"17", "Access key set failed: access_key_id should not be empty"},
      {R"({"access_key_secret": ")" + kSecret + R"("})",
       "Access key set failed: access_key_id should not be empty"},
      {AccessKeyJson("user", "AKIA0123456789abcd-f"), ""},
      {R"({"access_key_id": ")" + kKeyId + R"("})",
       "Access key set failed: access_key_secret should not be empty (key_id: " + kKeyId + ")"},
      {AccessKeyJson("user", kKeyId, kSecret.substr(1) + "="),
       "Invalid access key secret for id " + kKeyId},
      {R"({"access_key_id": ")" + kKeyId + R"(", "access_key_secret": ")" + kSecret + R"("})",
       "Access key set failed: access_key_scope should not be empty (key_id: " + kKeyId + ")"},
      {AccessKeyJson("context"),
       "Access key set failed: access_context should not be empty (key_id: " + kKeyId + ")"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture log;
    EXPECT_EQ(ErrnoOf([&] { ParseAccessKeyJson(c.value); }), EINVAL) << c.value;
    if (c.log_line.empty()) {
      // A malformed id is refused without a log line, so the text that was written does not reach
      // the log.
      EXPECT_EQ(log.Count("Access key"), 0) << c.value;
    } else {
      EXPECT_TRUE(log.Contains(c.log_line)) << c.value;
    }
    EXPECT_THAT(JoinStrings(log.lines(), "\n"), Not(HasSubstr(kSecret.substr(0, 20))));
  }
}

TEST(AccessKeyRepository, SyntaxErrorLogsOnlyKindAndPosition) {
  ScopedLogCapture log;
  // The parser's own message would quote the text up to the error: here the
  // secret.
  const std::string value = R"({"access_key_secret": ")" + kSecret + R"(" "access_key_id")";
  EXPECT_EQ(ErrnoOf([&] { ParseAccessKeyJson(value); }), EINVAL);
  EXPECT_TRUE(log.Contains("Could not parse access key attribute : parse_error.101 at byte 80"))
      << JoinStrings(log.lines(), "\n");
  // The first 10 characters are enough to search for, so a quote that is cut short would be found
  // as well.
  EXPECT_THAT(JoinStrings(log.lines(), "\n"), Not(HasSubstr(kSecret.substr(0, 10))));
}

TEST(AccessKeyRepository, ParseAcceptsScopesAndKeepsWrongTypesAsTypeErrors) {
  const AccessKey user = ParseAccessKeyJson(AccessKeyJson("user"));
  EXPECT_EQ(user.key_id, kKeyId);
  EXPECT_EQ(user.secret, kSecret);
  EXPECT_EQ(user.scope, "user");
  EXPECT_EQ(user.context, "");
  EXPECT_EQ(ParseAccessKeyJson(AccessKeyJson("client")).context, "");
  // An empty handle counts as present, so the parser accepts it; only a missing member is refused
  // for this scope.
  EXPECT_EQ(ParseAccessKeyJson(AccessKeyJson("context", kKeyId, kSecret, "")).context, "");
  EXPECT_EQ(ParseAccessKeyJson(AccessKeyJson("context", kKeyId, kSecret, "h1")).context, "h1");
  // The conversion happens outside the parser's try block, which handles syntax errors alone, so
  // the library's exception reaches the caller unchanged.
  EXPECT_THROW(ParseAccessKeyJson(R"({"access_key_id": 17})"), nlohmann::json::type_error);
}

// One attribute write and its outcome; an expected_errno of 0 means that the key must end up
// registered.
struct XattrCase {
  const char* name;
  std::string value;
  uint32_t caller_uid;
  bool default_permissions;
  int expected_errno;
};

// The cases also fix the order of the checks. A client key with kernel permissions gives EINVAL
// even for root, and "User" is an unknown scope rather than a user key.
TEST(AccessKeyRepository, AttributeRegistrationByScopeAndCaller) {
  const XattrCase cases[] = {
      {"user by anyone", AccessKeyJson("user"), 1234, false, 0},
      {"user with kernel permissions", AccessKeyJson("user"), 1234, true, 0},
      {"client by root", AccessKeyJson("client"), 0, false, 0},
      {"client by the mounting user", AccessKeyJson("client"), kMountingUid, false, 0},
      {"client by another user", AccessKeyJson("client"), 1234, false, EPERM},
      {"client with kernel permissions", AccessKeyJson("client"), 0, true, EINVAL},
      {"context by root", AccessKeyJson("context", kKeyId, kSecret, "h1"), 0, false, 0},
      {"context by another user", AccessKeyJson("context", kKeyId, kSecret, "h1"), 1234, false,
       EPERM},
      {"context with kernel permissions", AccessKeyJson("context", kKeyId, kSecret, "h1"), 0,
       true, EINVAL},
      {"context in stored form", AccessKeyJson("context", kKeyId, kSecret, "@h1"), 0, false,
       EINVAL},
      {"scope names are exact", AccessKeyJson("User"), 0, false, EINVAL},
  };
  for (const XattrCase& c : cases) {
    // A new repository for each case keeps a key stored by one of them from making the next look
    // registered.
    AccessKeyRepository repository(std::nullopt, kMountingUid);
    AccessKeyCaller caller(c.caller_uid);
    EXPECT_EQ(ErrnoOf([&] {
                repository.RegisterAccessKeyFromXattr(kAccessKeyAttributeName, c.value,
                                                      c.default_permissions);
              }),
              c.expected_errno)
        << c.name;
    // The cases all use kKeyId, so its presence in the signing table shows whether anything was
    // stored. A refused write must leave nothing behind.
    const bool registered = !repository.GetAccessKey(kKeyId).empty();
    EXPECT_EQ(registered, c.expected_errno == 0) << c.name;
  }
}

TEST(AccessKeyRepository, AttributeRegistrationsLogWhatTheyBound) {
  AccessKeyRepository repository(std::nullopt, kMountingUid);
  ScopedLogCapture log;
  {
    AccessKeyCaller caller(1234);
    repository.RegisterAccessKeyFromXattr(kAccessKeyAttributeName, AccessKeyJson("user"), false);
    EXPECT_EQ(repository.GetAccessKeyForUser(1234), kKeyId);
  }
  {
    AccessKeyCaller caller(0);
    repository.RegisterAccessKeyFromXattr(
        kAccessKeyAttributeName, AccessKeyJson("client", kOtherKeyId, kOtherSecret), false);
    repository.RegisterAccessKeyFromXattr(kAccessKeyAttributeName,
                                          AccessKeyJson("context", kKeyId, kSecret, "h1"), false);
    // Root may register wide scopes, so the refusal here comes from the unknown scope and not from
    // the caller's uid.
    EXPECT_EQ(ErrnoOf([&] {
                repository.RegisterAccessKeyFromXattr(kAccessKeyAttributeName,
                                                      AccessKeyJson("admin"), false);
              }),
              EINVAL);
  }
  EXPECT_TRUE(log.Contains("Registered access key for user with uid 1234"));
  EXPECT_TRUE(log.Contains("Registered client access key " + kOtherKeyId));
  EXPECT_TRUE(log.Contains("Registered access key for access context h1"));
  EXPECT_TRUE(log.Contains("Access key registration with unknown scope admin. Supported "
                           "scopes: user, client, context."));
  // Uid 1 has no key of its own and falls back to the client key that root has just registered.
  EXPECT_EQ(repository.GetAccessKeyForUser(1), kOtherKeyId);
  EXPECT_EQ(repository.GetAccessKeyForContext("@h1").first, kKeyId);
}

TEST(AccessKeyRepository, RegistrationNeverChangesTheKeyBehindAnotherBinding) {
  AccessKeyRepository repository(std::nullopt, kMountingUid);
  ASSERT_TRUE(repository.RegisterAccessKeyForUser(1000, kKeyId, kSecret));
  const std::string key = repository.GetAccessKey(kKeyId);

  // Another user with the same id but another secret would otherwise
  // re-key uid 1000's requests.
  {
    AccessKeyCaller caller(1001);
    EXPECT_EQ(ErrnoOf([&] {
                repository.RegisterAccessKeyFromXattr(
                    kAccessKeyAttributeName, AccessKeyJson("user", kKeyId, kOtherSecret), false);
              }),
              EPERM);
  }
  // The direct calls go past the attribute's checks on scope and caller, which shows that the
  // refusal comes from the repository's shared storing step.
  EXPECT_FALSE(repository.RegisterClientAccessKey(kKeyId, kOtherSecret));
  EXPECT_FALSE(repository.RegisterAccessKeyForContext("h1", kKeyId, kOtherSecret));
  EXPECT_FALSE(repository.RegisterAccessKey(kKeyId, kOtherSecret));
  EXPECT_EQ(repository.GetAccessKey(kKeyId), key);
  // The refused attempts must not leave uid 1001 with a half-made binding.
  EXPECT_EQ(repository.GetAccessKeyForUser(1001), "");

  // Who knows the same secret may share the id; the owner may re-key it.
  EXPECT_TRUE(repository.RegisterAccessKeyForUser(1001, kKeyId, kSecret));
  // Uid 1001 now uses the same id, so even the first owner is refused: a new key would change how
  // uid 1001's requests are signed.
  EXPECT_FALSE(repository.RegisterAccessKeyForUser(1000, kKeyId, kOtherSecret));
  // Moving uid 1001 to another id leaves uid 1000 as the sole user of kKeyId, which is why the
  // same re-keying succeeds on the next line.
  ASSERT_TRUE(repository.RegisterAccessKeyForUser(1001, kOtherKeyId, kOtherSecret));
  EXPECT_TRUE(repository.RegisterAccessKeyForUser(1000, kKeyId, kOtherSecret));
  // The binding and the signing table have to change together, or a context or user could hold a
  // key that differs from the one used for its id.
  EXPECT_EQ(repository.GetUserBindings().at(1000).key, repository.GetAccessKey(kKeyId));
  EXPECT_NE(repository.GetAccessKey(kKeyId), key);
}

TEST(AccessKeyRepository, DeregistrationKeepsKeysThatOthersUse) {
  AccessKeyRepository repository(std::nullopt, kMountingUid);
  // The client and uid 1000 share kKeyId, so removing the user binding must leave the key for the
  // client. Uid 1001 has an id to itself, whose key goes with its binding.
  ASSERT_TRUE(repository.RegisterClientAccessKey(kKeyId, kSecret));
  ASSERT_TRUE(repository.RegisterAccessKeyForUser(1000, kKeyId, kSecret));
  ASSERT_TRUE(repository.RegisterAccessKeyForUser(1001, kOtherKeyId, kOtherSecret));

  repository.DeregisterAccessKeyForUserFromXattr(1000, AccessKeyJson("user"));
  EXPECT_EQ(repository.GetUserBindings().count(1000), 0u);
  // Requests under the client key are still signed.
  EXPECT_EQ(repository.GetAccessKeyForUser(1000), kKeyId);
  EXPECT_EQ(repository.GetAccessKey(kKeyId).size(), 16u);

  // A take-back names the key it registered; another binding stays.
  repository.DeregisterAccessKeyForUser(1001, kKeyId);
  EXPECT_EQ(repository.GetAccessKeyForUser(1001), kOtherKeyId);
  // This time the id matches and nothing else uses it, so both the binding and the key go, and uid
  // 1001 falls back to the client key id.
  repository.DeregisterAccessKeyForUser(1001, kOtherKeyId);
  EXPECT_EQ(repository.GetAccessKey(kOtherKeyId), "");
  EXPECT_EQ(repository.GetAccessKeyForUser(1001), kKeyId);
}

TEST(AccessKeyRepositoryDeathTest, CallerContractsAreFatal) {
  AccessKeyRepository repository(std::nullopt, kMountingUid);
  // The expected texts are regular expressions matched against the failed condition that the check
  // prints, hence the escaped parentheses.
  EXPECT_DEATH(repository.RegisterAccessKeyForUser(1, "short", kSecret),
               "IsValidAccessKeyId\\(key_id\\)");
  EXPECT_DEATH(repository.RegisterAccessKey(kKeyId, "short"),
               "IsValidAccessKeySecret\\(secret\\)");
  EXPECT_DEATH(repository.RegisterAccessKeyForContext("@h", kKeyId, kSecret),
               "!IsAccessContext\\(handle\\)");
  // The death assertions run their statement in a child process, so none of them has changed this
  // repository. One real registration is needed here, because GetAccessKeyForContext returns
  // early, before its check, until a key has been stored.
  repository.RegisterAccessKeyForContext("h", kKeyId, kSecret);
  EXPECT_DEATH(repository.GetAccessKeyForContext("h"), "IsAccessContext\\(handle\\)");
}

TEST(UsersStatusPage, WithoutBindings) {
  AccessKeyRepository repository(std::nullopt, kMountingUid);
  UsersStatusPage page(&repository);
  EXPECT_EQ(page.GetUri(), "/users");
  EXPECT_EQ(page.GetTitle(), "Users");
  const std::string html = page.GetHtmlBody("");
  // Splitting at a text that occurs three times gives four pieces, so this counts the empty
  // sections: users, contexts and the client key.
  EXPECT_EQ(SplitString(html, "<p><i>None registered</i></p>", false).size(), 4u) << html;
  EXPECT_THAT(html, HasSubstr(" &lt;handle&gt;@&lt;volume-uuid&gt;. "));
  EXPECT_THAT(html, Not(HasSubstr("<table")));
  EXPECT_EQ(page.GetJson(""), "");
}

// Uid 1001 is registered before 42, yet the page must list 42 first, because the bindings are
// copied from a map ordered by numeric uid.
TEST(UsersStatusPage, ListsBindingsEscapedAndWithoutKeys) {
  AccessKeyRepository repository(std::nullopt, kMountingUid);
  ASSERT_TRUE(repository.RegisterAccessKeyForUser(1001, kOtherKeyId, kOtherSecret));
  ASSERT_TRUE(repository.RegisterAccessKeyForUser(42, kKeyId, kSecret));
  // The handle contains '<', '>' and '&' on purpose: it is text chosen by a user and must reach
  // the page escaped. It is shown in its stored form, with the '@' in front.
  ASSERT_TRUE(repository.RegisterAccessKeyForContext("<b>team&co", kKeyId, kSecret));
  ASSERT_TRUE(repository.RegisterClientAccessKey(kOtherKeyId, kOtherSecret));
  UsersStatusPage page(&repository);
  const std::string html = page.GetHtmlBody("");

  const std::string header = "<tr class='mainTable' style='font-weight: bold'>";
  const std::string row = "<tr class='mainTable' style=''>";
  EXPECT_THAT(html, HasSubstr("<table class='mainTable'>\n" + header +
                              "<td>uid</td><td>access key id</td></tr>\n" + row + "<td>42</td><td>" +
                              kKeyId + "</td></tr>\n" + row + "<td>1001</td><td>" + kOtherKeyId +
                              "</td></tr>\n</table>\n"));
  EXPECT_THAT(html, HasSubstr(header + "<td>handle</td><td>access key id</td></tr>\n" + row +
                              "<td>@&lt;b&gt;team&amp;co</td><td>" + kKeyId + "</td></tr>\n"));
  EXPECT_THAT(html, HasSubstr("<p>Access key id for all uids:" + kOtherKeyId + "</p>"));
  EXPECT_THAT(html, Not(HasSubstr("None registered")));
  EXPECT_THAT(html, Not(HasSubstr(kSecret.substr(0, 10))));
  // Looks for the raw 16 key bytes, since the digest signs requests and must stay off the page
  // just like the secret.
  EXPECT_THAT(html, Not(HasSubstr(repository.GetAccessKey(kKeyId))));
}

}  // namespace
}  // namespace velmora
