/*
 * Fills protobuf messages with known values, prints them through the functions of
 * message_printer.h and checks the result. Some texts are compared whole, which also fixes field
 * order, blanks and escapes; others are searched for a secret and for the marker that must stand
 * in its place. The last test prints from several threads at once to check that one call's state
 * does not reach another.
 */
#include "rpc/message_printer.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pbrpc/RPC.pb.h"
#include "testing/SecretFieldsTest.pb.h"

namespace velmora::rpc {
namespace {

using secrettest::SecretHolder;
using secrettest::SecretLeaf;

// The quotes belong to the expected value: the marker must print as a quoted string, so the text
// keeps the shape of text format.
constexpr const char* kRemoved = "\"-----SECRET_REMOVED-----\"";

// Resumes one character after each hit, so overlapping hits count too: "aa" occurs twice in "aaa".
size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(MessagePrinterTest, SecretValuesOfEachKind) {
  struct Case {
    const char* what;
    void (*fill)(SecretLeaf*);
    std::string expected;
  };
  // An empty secret that is set prints the marker, so the text does not tell empty from filled; an
  // unset one prints nothing. Each element of a repeated field gets its own marker, even an empty
  // one.
  const Case cases[] = {
      {"secret string", [](SecretLeaf* m) { m->set_password("hunter2"); },
       std::string("password: ") + kRemoved},
      {"empty secret string", [](SecretLeaf* m) { m->set_password(""); },
       std::string("password: ") + kRemoved},
      {"secret bytes", [](SecretLeaf* m) { m->set_key(std::string("\x00\xff", 2)); },
       std::string("key: ") + kRemoved},
      {"repeated secret string",
       [](SecretLeaf* m) {
         m->add_tokens("a");
         m->add_tokens("");
         m->add_tokens("c");
       },
       std::string("tokens: ") + kRemoved + " tokens: " + kRemoved + " tokens: " + kRemoved},
      {"repeated secret bytes", [](SecretLeaf* m) { m->add_salts("s"); },
       std::string("salts: ") + kRemoved},
      // Only string and bytes values are replaced.
      {"marked integer", [](SecretLeaf* m) { m->set_pin(1234); }, "pin: 1234"},
      {"marked bool", [](SecretLeaf* m) { m->set_enabled(true); }, "enabled: true"},
      {"plain string with escapes", [](SecretLeaf* m) { m->set_name("a\"b\n"); },
       "name: \"a\\\"b\\n\""},
      {"unset secret", [](SecretLeaf*) {}, ""},
      {"secret between plain fields",
       [](SecretLeaf* m) {
         // The plain field after the password checks that the secret mark is cleared again; if it
         // stuck, the comment would be hidden too.
         m->set_name("n");
         m->set_password("p");
         m->set_comment("c");
       },
       std::string("name: \"n\" password: ") + kRemoved + " comment: \"c\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecretLeaf leaf;
    c.fill(&leaf);
    EXPECT_EQ(MessageTextOneLine(leaf), c.expected);
  }
}

TEST(MessagePrinterTest, NestedRepeatedMappedAndAnySecretsInMultiLineForm) {
  SecretHolder holder;
  holder.set_owner("alice");
  holder.mutable_leaf()->set_name("inner");
  holder.mutable_leaf()->set_password("p1");
  holder.add_leaves()->add_tokens("t1");
  holder.add_leaves()->set_key("k2");
  holder.mutable_sealed()->set_name("visible");
  holder.mutable_sealed()->set_password("p3");
  SecretLeaf packed;
  packed.set_password("p4");
  // PackFrom serializes the leaf as it stands, so the password must be set before this call.
  holder.mutable_attachment()->PackFrom(packed);
  (*holder.mutable_by_name())["entry"].set_password("p5");
  holder.set_note("after");

  const std::string r = kRemoved;
  EXPECT_EQ(MessageText(holder),
            "owner: \"alice\"\n"
            "leaf {\n"
            "  name: \"inner\"\n"
            "  password: " + r + "\n"
            "}\n"
            "leaves {\n"
            "  tokens: " + r + "\n"
            "}\n"
            "leaves {\n"
            "  key: " + r + "\n"
            "}\n"
            // A marked message field: its own fields decide for themselves.
            "sealed {\n"
            "  name: \"visible\"\n"
            "  password: " + r + "\n"
            "}\n"
            "attachment {\n"
            "  [type.googleapis.com/velmora.secrettest.SecretLeaf] {\n"
            "    password: " + r + "\n"
            "  }\n"
            "}\n"
            "by_name {\n"
            "  key: \"entry\"\n"
            "  value {\n"
            "    password: " + r + "\n"
            "  }\n"
            "}\n"
            "note: \"after\"\n");
}

TEST(MessagePrinterTest, NoSecretValueSurvivesAtAnyDepth) {
  const std::string secret = "s3cr3t-value";
  SecretHolder holder;
  // Puts the secret into five values: password, key, two tokens and one salt. The name stays plain
  // to check that secret neighbours do not hide it.
  auto fill = [&](SecretLeaf* leaf) {
    leaf->set_name("plain");
    leaf->set_password(secret);
    leaf->set_key(secret);
    leaf->add_tokens(secret);
    leaf->add_tokens(secret);
    leaf->add_salts(secret);
  };
  fill(holder.mutable_leaf());
  for (int i = 0; i < 3; ++i) fill(holder.add_leaves());
  fill(holder.mutable_sealed());
  fill(&(*holder.mutable_by_name())["k"]);
  SecretLeaf inside_any;
  fill(&inside_any);
  holder.mutable_attachment()->PackFrom(inside_any);
  // A plain field with the same text proves that the search would find it.
  holder.set_note(secret);

  for (bool single_line : {false, true}) {
    const std::string text = PrintMessageWithSecretsRemoved(holder, single_line);
    // The single hit is the note: none would mean the search is broken, more than one that a
    // secret was printed.
    EXPECT_EQ(CountOccurrences(text, secret), 1u) << text;
    // leaf, 3 leaves, sealed, map value and the Any: 5 replaced values each.
    EXPECT_EQ(CountOccurrences(text, "-----SECRET_REMOVED-----"), 7u * 5u) << text;
    EXPECT_EQ(CountOccurrences(text, "name: \"plain\""), 7u) << text;
  }
}

TEST(MessagePrinterTest, AnyValuesThatCannotBeOpenedAreNotShown) {
  const std::string secret = "s3cr3t-value";
  SecretLeaf leaf;
  leaf.set_password(secret);
  struct Case {
    const char* type_url;
  };
  const Case cases[] = {
      // A known type behind a prefix the printer does not open.
      {"example.com/velmora.secrettest.SecretLeaf"},
      // A type this program does not know.
      {"type.googleapis.com/velmora.secrettest.NoSuchType"},
  };
  for (const Case& c : cases) {
    SecretHolder holder;
    holder.mutable_attachment()->set_type_url(c.type_url);
    // Protobuf writes strings into the wire form as they are, so these bytes contain the secret
    // readably and printing them raw would show it.
    holder.mutable_attachment()->set_value(leaf.SerializeAsString());
    for (bool single_line : {false, true}) {
      const std::string text = PrintMessageWithSecretsRemoved(holder, single_line);
      EXPECT_EQ(CountOccurrences(text, secret), 0u) << text;
      EXPECT_EQ(CountOccurrences(text, c.type_url), 1u) << text;
      EXPECT_EQ(CountOccurrences(text, kRemoved), 1u) << text;
    }
  }
}

TEST(MessagePrinterTest, MessagesWithoutSecretsPrintAsOrdinaryTextFormat) {
  pbrpc::RPCHeader header;
  header.set_call_id(17);
  header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
  auto* error = header.mutable_error_response();
  error->set_error_type(pbrpc::ERRNO);
  error->set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
  error->set_error_message("no \"such\" file");
  // The explicit length keeps the zero byte, at which a plain literal would end. The signature is
  // expected in clear, with octal escapes for such bytes: 0xfe prints as 376.
  header.mutable_request_header_signature()->set_signature(std::string("\x01\x00\xfe", 3));

  EXPECT_EQ(MessageText(header),
            "call_id: 17\n"
            "message_type: RPC_RESPONSE_ERROR\n"
            "error_response {\n"
            "  error_type: ERRNO\n"
            "  posix_errno: POSIX_ERROR_ENOENT\n"
            "  error_message: \"no \\\"such\\\" file\"\n"
            "}\n"
            "request_header_signature {\n"
            "  signature: \"\\001\\000\\376\"\n"
            "}\n");
  EXPECT_EQ(MessageTextOneLine(header),
            "call_id: 17 message_type: RPC_RESPONSE_ERROR error_response { error_type: ERRNO "
            "posix_errno: POSIX_ERROR_ENOENT error_message: \"no \\\"such\\\" file\" } "
            "request_header_signature { signature: \"\\001\\000\\376\" }");

  // Unknown fields print by number, as protobuf prints them.
  pbrpc::UserCredentials credentials;
  // The bytes carry a username and a field 111 that the schema does not declare; the parser keeps
  // such a field, so the printer can show it.
  ASSERT_TRUE(credentials.ParseFromString(std::string("\x0a\x01u\xf8\x06\x05", 6)));
  EXPECT_EQ(MessageTextOneLine(credentials), "username: \"u\" 111: 5");

  EXPECT_EQ(MessageText(pbrpc::UserCredentials()), "");
  EXPECT_EQ(MessageTextOneLine(pbrpc::UserCredentials()), "");
}

TEST(MessagePrinterTest, ConcurrentCallsDoNotShareTheSecretMark) {
  // Both leaves hold the same texts, "x" in a secret field of one and in a plain field of the
  // other, so a mark leaking between calls would change a result.
  SecretLeaf secret;
  secret.set_password("x");
  secret.set_comment("y");
  SecretLeaf plain;
  plain.set_name("x");
  plain.set_comment("y");
  const std::string secret_text = MessageTextOneLine(secret);
  const std::string plain_text = MessageTextOneLine(plain);

  std::vector<std::thread> threads;
  // One slot per thread, so the threads need no lock; the counts are read after join.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 0 and 2 start with the secret leaf, 1 and 3 with the plain one, and each
        // alternates, so both kinds are likely to print at the same time.
        const bool use_secret = (i + t) % 2 == 0;
        const std::string text = MessageTextOneLine(use_secret ? secret : plain);
        if (text != (use_secret ? secret_text : plain_text)) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // The reference texts come from the printer itself, so this pins one of them to a fixed value;
  // otherwise an error common to all calls would go unnoticed.
  EXPECT_EQ(secret_text, std::string("password: ") + kRemoved + " comment: \"y\"");
}

}  // namespace
}  // namespace velmora::rpc
