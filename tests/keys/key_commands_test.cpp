#include "keys/key_store.h"

#include "dispatch/dispatch.h"
#include "secrets/secrets.h"
#include "store/data_dir.h"
#include "support/command_call.h"
#include "support/fake_keyring.h"
#include "support/generated_key.h"

#include <gtest/gtest.h>

#include <future>

#include <sys/stat.h>

using namespace ob;
using namespace ob::test;

namespace {

std::string fixture_path(const std::string& name) { return std::string(OB_FIXTURES_DIR) + "/ssh/" + name; }

class KeyCommands : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    keyring = std::make_shared<FakeKeyring>();
    set_keyring_backend(keyring);
    register_key_commands(table);
  }
  OrderedJson answer(const std::string& name, const std::string& body) {
    auto out = call(table, name, body);
    EXPECT_TRUE(out.resolved) << name << " " << out.text;
    return OrderedJson::parse(out.text);
  }
  std::string refusal(const std::string& name, const std::string& body) {
    auto out = call(table, name, body);
    EXPECT_FALSE(out.resolved) << out.text;
    return out.text;
  }
  std::shared_ptr<FakeKeyring> keyring;
  CommandTable table;
};

}  // namespace

TEST_F(KeyCommands, CreateStoresPublicRecordAndPrivateKeyApart) {
  auto made = answer("key_create", R"({"name":"  laptop  "})");
  std::string id = made["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(made["name"], "laptop");
  EXPECT_EQ(made["algorithm"], "ssh-ed25519");
  EXPECT_TRUE(made["publicKey"].get<std::string>().ends_with(" laptop"));
  std::vector<std::string> order;
  for (auto& [k, v] : made.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"id", "name", "algorithm", "fingerprint", "publicKey", "createdAt"}));
  auto secret = keyring->snapshot().at("key:" + id);
  EXPECT_TRUE(secret.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  auto decoded = keys::decode_private_key(secret, std::nullopt);
  EXPECT_EQ(decoded.comment, "laptop");
  EXPECT_NE(get("keys.json").find(id), std::string::npos);

  auto blank = answer("key_create", R"({"name":"   "})");
  EXPECT_EQ(blank["name"], "Orbekhost Manager");
  EXPECT_TRUE(blank["publicKey"].get<std::string>().ends_with(" Orbekhost Manager"));

  EXPECT_EQ(answer("key_remove", R"({"id":")" + id + "\"}"), nullptr);
  EXPECT_EQ(keyring->snapshot().count("key:" + id), 0u);
  EXPECT_EQ(get("keys.json").find(id), std::string::npos);
  EXPECT_EQ(answer("key_remove", R"({"id":"unknown"})"), nullptr);
}

TEST_F(KeyCommands, ImportFailuresLeaveNothingBehind) {
  struct Case {
    std::string body;
    std::string code;
  };
  put("big.key", std::string(65537, 'a'));
  std::vector<Case> cases{
      {R"({"name":"x","path":")" + fixture_path("rsa_pkcs8.pem") + R"(","passphrase":null})",
       R"({"code":"key_too_large"})"},
      {R"({"name":"x","path":")" + file("big.key").string() + R"(","passphrase":null})", R"({"code":"key_invalid"})"},
      {R"({"name":"x","path":")" + fixture_path("putty_v3_enc.ppk") + R"(","passphrase":""})",
       R"({"code":"passphrase_required"})"},
      {R"({"name":"x","path":")" + fixture_path("putty_v3_enc.ppk") + R"(","passphrase":"no"})",
       R"({"code":"passphrase_wrong"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("key_import", c.body), c.code) << c.body;
  auto missing = refusal("key_import", R"({"name":"x","path":"/nonexistent/key","passphrase":null})");
  EXPECT_TRUE(missing.starts_with(R"({"code":"not_found")")) << missing;
  EXPECT_TRUE(keyring->snapshot().empty());
  EXPECT_FALSE(exists("keys.json"));

  auto one = answer("key_import",
                    R"({"name":" pk ","path":")" + fixture_path("putty_v3_enc.ppk") + R"(","passphrase":"secret"})");
  auto two = answer("key_import",
                    R"({"name":"","path":")" + fixture_path("putty_v3_enc.ppk") + R"(","passphrase":"secret"})");
  EXPECT_NE(one["id"], two["id"]);
  EXPECT_EQ(one["fingerprint"], two["fingerprint"]);
  EXPECT_EQ(one["name"], "pk");
  EXPECT_EQ(two["name"], "");
  EXPECT_TRUE(one["publicKey"].get<std::string>().ends_with(" putty3enc@fixture"));
}

TEST_F(KeyCommands, AppKeyIsMadeOnceEvenWhenAskedTwiceAtOnce) {
  auto first = start_call(table, "key_app", "{}");
  auto second = start_call(table, "key_app", "{}");
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a.resolved && b.resolved) << a.text << b.text;
  EXPECT_EQ(a.text, b.text);
  auto key = OrderedJson::parse(a.text);
  EXPECT_EQ(key["id"], "orbekhost");
  EXPECT_EQ(key["name"], "Orbekhost Manager");
  EXPECT_TRUE(key["publicKey"].get<std::string>().ends_with(" orbekhost-manager"));
  EXPECT_EQ(keyring->snapshot().size(), 1u);
  EXPECT_EQ(answer("key_app", "{}").dump(), key.dump());

  // Its private half lost outside the program: a new key under the same id.
  keyring->remove("key:orbekhost");
  auto renewed = answer("key_app", "{}");
  EXPECT_EQ(renewed["id"], "orbekhost");
  EXPECT_NE(renewed["fingerprint"], key["fingerprint"]);
  EXPECT_EQ(OrderedJson::parse(get("keys.json")).size(), 1u);
}

TEST_F(KeyCommands, KeychainFailureStoresNothing) {
  keyring->failing = true;
  EXPECT_TRUE(refusal("key_create", R"({"name":"n"})").starts_with(R"({"code":"keychain")"));
  EXPECT_FALSE(exists("keys.json"));
}

// Only regular files are read as key files: a device would be read until memory runs out, a pipe without a writer
// would hold a worker for ever. Meanwhile other calls are answered.
TEST_F(KeyCommands, DevicesAndPipesAreNotReadAsKeyFiles) {
  auto fifo = file("key.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo.string()}) {
    auto refused = refusal("key_import", R"({"name":"x","path":")" + path + R"(","passphrase":null})");
    EXPECT_TRUE(refused.starts_with(R"({"code":"key_invalid")")) << path << " " << refused;
  }
  EXPECT_TRUE(keyring->snapshot().empty());
  EXPECT_EQ(answer("key_import",
                   R"({"name":"n","path":")" + fixture_path("user_ed25519") + R"(","passphrase":null})")["algorithm"],
            "ssh-ed25519");
}

// RSA keys from OpenSSH and PuTTY files are stored (when they fit the keychain entry) and read back the same.
TEST_F(KeyCommands, RsaKeysFromOpenSshAndPuttyFilesAreStored) {
  for (std::string name : {"user_rsa1024", "user_rsa1024.ppk"}) {
    auto stored = answer("key_import", R"({"name":"rsa","path":")" + fixture_path(name) + R"(","passphrase":null})");
    EXPECT_EQ(stored["algorithm"], "ssh-rsa") << name;
    auto secret = keyring->snapshot().at("key:" + stored["id"].get<std::string>());
    auto back = keys::decode_private_key(secret, std::nullopt);
    EXPECT_EQ(keys::public_key_text(back.key.get()).fingerprint, stored["fingerprint"]) << name;
  }
  // A 2048-bit key does not fit the keychain entry: too large, not unreadable.
  for (std::string name : {"host_rsa", "putty_v2_rsa.ppk"})
    EXPECT_EQ(refusal("key_import", R"({"name":"x","path":")" + fixture_path(name) + R"(","passphrase":null})"),
              R"({"code":"key_too_large"})")
        << name;
}

// An encrypted OpenSSH RSA key opened with its passphrase is stored whole; at 2048 bits it is too large for the entry.
TEST_F(KeyCommands, EncryptedOpenSshRsaKeysAreStored) {
  GeneratedKey small({.type = "rsa", .bits = 1024, .passphrase = "pass"});
  GeneratedKey large({.type = "rsa", .bits = 2048, .passphrase = "pass"});
  auto import = [](const GeneratedKey& file, const std::string& passphrase) {
    return R"({"name":"rsa","path":")" + file.path() + R"(","passphrase":")" + passphrase + R"("})";
  };
  EXPECT_EQ(refusal("key_import", import(small, "wrong")), R"({"code":"passphrase_wrong"})");
  EXPECT_EQ(refusal("key_import", import(large, "pass")), R"({"code":"key_too_large"})");
  EXPECT_TRUE(keyring->snapshot().empty());
  auto stored = answer("key_import", import(small, "pass"));
  std::string line = small.public_line();
  EXPECT_EQ(stored["publicKey"].get<std::string>() + "\n", line);
  auto secret = keyring->snapshot().at("key:" + stored["id"].get<std::string>());
  auto back = keys::decode_private_key(secret, std::nullopt);
  EXPECT_EQ(keys::public_key_text(back.key.get()).fingerprint, stored["fingerprint"]);
  EXPECT_EQ(back.comment, "generated@test");
}
