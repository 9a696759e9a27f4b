#include "keys/bcrypt_pbkdf.h"
#include "keys/private_key.h"
#include "support/generated_key.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

using namespace ob;

namespace {

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::filesystem::path(OB_FIXTURES_DIR) / "ssh" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string outcome(const std::string& text, std::optional<std::string> passphrase) {
  try {
    auto key = keys::decode_private_key(text, passphrase);
    auto pub = keys::public_key_text(key.key.get());
    return pub.algorithm + "|" + key.comment;
  } catch (const AppError& e) {
    return e.code + (e.message ? "+message" : "");
  }
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

}  // namespace

TEST(KeyDecoding, EveryFixtureGivesAKeyOrTheRightError) {
  struct Case {
    std::string file;
    std::optional<std::string> passphrase;
    std::string expected;
  };
  const std::optional<std::string> none;
  std::vector<Case> cases{
      {"user_ed25519", none, "ssh-ed25519|user@fixture"},
      {"user_ed25519", "ignored", "ssh-ed25519|user@fixture"},
      {"user_ecdsa", none, "ecdsa-sha2-nistp256|ecdsa@fixture"},
      {"user_ed25519_enc", none, "passphrase_required"},
      {"user_ed25519_enc", "", "passphrase_required"},
      {"user_ed25519_enc", "wrong", "passphrase_wrong"},
      {"user_ed25519_enc", "secret", "ssh-ed25519|enc@fixture"},
      {"rsa_pkcs1.pem", none, "ssh-rsa|"},
      {"rsa_pkcs1_enc.pem", none, "passphrase_required"},
      {"rsa_pkcs1_enc.pem", "wrong", "passphrase_wrong"},
      {"rsa_pkcs1_enc.pem", "secret", "ssh-rsa|"},
      {"rsa_pkcs8.pem", none, "ssh-rsa|"},
      {"ec_sec1.pem", none, "ecdsa-sha2-nistp256|"},
      {"ec_pkcs8.pem", none, "ecdsa-sha2-nistp256|"},
      {"ec_pkcs8_enc.pem", none, "passphrase_required"},
      {"ec_pkcs8_enc.pem", "wrong", "passphrase_wrong"},
      {"ec_pkcs8_enc.pem", "secret", "ecdsa-sha2-nistp256|"},
      {"putty_v2.ppk", none, "ssh-ed25519|putty2@fixture"},
      {"putty_v2_rsa.ppk", none, "ssh-rsa|putty2rsa@fixture"},
      {"putty_v2_enc.ppk", none, "passphrase_required"},
      {"putty_v2_enc.ppk", "wrong", "passphrase_wrong"},
      {"putty_v2_enc.ppk", "secret", "ssh-ed25519|putty2enc@fixture"},
      {"putty_v3.ppk", none, "ssh-ed25519|putty3@fixture"},
      {"putty_v3_ecdsa.ppk", none, "ecdsa-sha2-nistp256|putty3ecdsa@fixture"},
      {"putty_v3_enc.ppk", none, "passphrase_required"},
      {"putty_v3_enc.ppk", "wrong", "passphrase_wrong"},
      {"putty_v3_enc.ppk", "secret", "ssh-ed25519|putty3enc@fixture"},
      {"ec_pkcs8_scrypt.pem", none, "passphrase_required"},
      {"ec_pkcs8_scrypt.pem", "secret", "ecdsa-sha2-nistp256|"},
      {"user_rsa1024", none, "ssh-rsa|rsa1024@fixture"},
      {"user_rsa1024.ppk", none, "ssh-rsa|rsa1024-putty@fixture"},
      // Files that set their own key-derivation cost far beyond what key tools write: without a passphrase nothing
      // is derived, with one the cost is refused before the derivation starts (either would run for hours).
      {"openssh_bcrypt_rounds_huge", none, "passphrase_required"},
      {"openssh_bcrypt_rounds_huge", "secret", "key_invalid+message"},
      {"pkcs8_pbkdf2_iterations_huge.pem", none, "passphrase_required"},
      {"pkcs8_pbkdf2_iterations_huge.pem", "secret", "key_invalid+message"},
      {"pkcs8_scrypt_parallelism_huge.pem", none, "passphrase_required"},
      {"pkcs8_scrypt_parallelism_huge.pem", "secret", "key_invalid+message"},
      {"putty_v3_argon2_huge.ppk", none, "passphrase_required"},
      {"putty_v3_argon2_huge.ppk", "secret", "key_invalid+message"},
      // A pass count past 32 bits must not wrap round to a small one.
      {"putty_v3_argon2_wrapping.ppk", "secret", "key_invalid+message"},
      // An unknown derivation name is refused as such, never turned into a derivation type.
      {"putty_v3_unknown_kdf.ppk", "secret", "key_invalid+message"},
      {"garbage.txt", none, "key_invalid+message"},
      {"host_ed25519.pub", none, "key_invalid+message"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(fixture_text(c.file), c.passphrase), c.expected) << c.file;

  // The PuTTY files hold the fixture's own key.
  auto expected = keys::key_fingerprint(fixture_text("user_ed25519.pub"));
  for (std::string file : {"putty_v2.ppk", "putty_v3.ppk"}) {
    auto key = keys::decode_private_key(fixture_text(file), std::nullopt);
    EXPECT_EQ(keys::public_key_text(key.key.get()).fingerprint, expected) << file;
  }
}

// Outputs of an independent implementation; the 100-byte one spreads four blocks over the key.
TEST(BcryptPbkdf, KnownAnswers) {
  struct Case {
    std::string passphrase, salt;
    std::uint32_t rounds;
    std::size_t length;
    std::string hex;
  };
  std::vector<Case> cases{
      {"password", "salt", 4, 32, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
      {"password", "salt", 1, 16, "7af41469e52860da49debfaa6a4e12a2"},
      {"pass", std::string("\0\1salt with bytes", 17), 16, 48,
       "5d54299b815d93a6f7716504d46b8e4a6ee1b4608f7b13f20c2ed7c075a3d43f302640ca15eccaf5e437a8884ed4ad0a"},
      {"a longer passphrase \xc3\xa4", "s", 2, 100,
       "831bb3089ab489ec82a65af116f0579887fdb46e19e8c3f6a7a17ea989cc43effccf71ffd71e380a4f388e5adbcc8c897ea293bea2ae8c"
       "85a829ce17ee582de5d77324f791542c8d51e227e72389a6aca61a95aab2b2c5facf23b51b2dd8f0ac264669e0"},
  };
  for (const auto& c : cases) {
    std::string key = keys::bcrypt_pbkdf(c.passphrase, c.salt, c.length, c.rounds);
    std::string hex;
    for (unsigned char b : key) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(hex, c.hex) << c.passphrase;
  }
  for (auto refused : {std::tuple{"", "salt", 1}, {"pass", "", 1}, {"pass", "salt", 0}})
    EXPECT_THROW(keys::bcrypt_pbkdf(std::get<0>(refused), std::get<1>(refused), 32, std::get<2>(refused)), AppError);
}

// ssh-keygen's encrypted files open with their passphrase whatever AES cipher they use, comment included; the check
// integers tell a wrong passphrase.
TEST(KeyDecoding, EncryptedOpenSshFilesOpenWithTheirPassphrase) {
  std::vector<test::KeygenOptions> made{
      {.type = "rsa", .bits = 1024, .passphrase = "pass", .comment = "rsa@enc"},
      {.passphrase = "pass", .cipher = "aes128-ctr"},
      {.passphrase = "pass", .cipher = "aes192-ctr"},
      {.passphrase = "pass", .cipher = "aes128-cbc"},
      {.passphrase = "pass", .cipher = "aes256-cbc"},
      {.type = "ecdsa", .passphrase = "pass", .cipher = "aes256-ctr"},
  };
  for (const auto& options : made) {
    test::GeneratedKey file(options);
    std::string label = options.type + " " + options.cipher;
    auto key = keys::decode_private_key(file.text(), "pass");
    auto pub = keys::public_key_text(key.key.get());
    EXPECT_EQ(pub.line() + " " + key.comment + "\n", file.public_line()) << label;
    EXPECT_EQ(outcome(file.text(), "Pass"), "passphrase_wrong") << label;
    EXPECT_EQ(outcome(file.text(), std::nullopt), "passphrase_required") << label;
    // What is stored is the whole key again, RSA included.
    auto again = keys::decode_private_key(keys::encode_openssh_private_key(key), std::nullopt);
    EXPECT_EQ(keys::public_key_text(again.key.get()).fingerprint, pub.fingerprint) << label;
    EXPECT_EQ(again.comment, options.comment) << label;
  }
}

TEST(KeyEncoding, ExportedKeysReadBackInOpenSsh) {
  char dir_template[] = "/tmp/ob-keys-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(dir_template);
  std::vector<keys::PrivateKey> keys_to_check{
      keys::generate_key("made here"),
      keys::decode_private_key(fixture_text("user_ecdsa"), std::nullopt),
      keys::decode_private_key(fixture_text("rsa_pkcs1.pem"), std::nullopt),
      keys::decode_private_key(fixture_text("putty_v3_ecdsa.ppk"), std::nullopt),
  };
  keys_to_check[2].comment = "rsa comment";
  int n = 0;
  for (const auto& key : keys_to_check) {
    auto path = dir / ("key" + std::to_string(n++));
    std::string text = keys::encode_openssh_private_key(key);
    EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(text.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto pub = keys::public_key_text(key.key.get());
    EXPECT_EQ(run("ssh-keygen -y -f " + path.string()), pub.line() + " " + key.comment + "\n");
    std::string listed = run("ssh-keygen -l -f " + path.string());
    EXPECT_NE(listed.find(" " + pub.fingerprint + " " + key.comment + " ("), std::string::npos) << listed;
    // And our own decoder reads what we wrote, comment included.
    auto again = keys::decode_private_key(text, std::nullopt);
    EXPECT_EQ(again.comment, key.comment);
    EXPECT_EQ(keys::public_key_text(again.key.get()).fingerprint, pub.fingerprint);
  }
  std::filesystem::remove_all(dir);
}

TEST(KeyText, FingerprintsAndAlgorithmsOfPublicLines) {
  std::string pub = fixture_text("host_rsa.pub");
  pub.pop_back();
  auto fp = keys::key_fingerprint(pub);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 50u);
  EXPECT_EQ(keys::key_line_algorithm(pub), "ssh-rsa");
  EXPECT_EQ(keys::key_fingerprint(pub.substr(0, pub.rfind(' '))), fp);  // without the comment
  EXPECT_FALSE(keys::key_fingerprint("ssh-rsa AAAA"));
  EXPECT_FALSE(keys::key_fingerprint("SHA256:abc"));
  EXPECT_FALSE(keys::key_line_algorithm("ssh-ed25519 " + pub.substr(8)));  // name and blob disagree
  auto generated = keys::generate_key("c");
  auto text = keys::public_key_text(generated.key.get());
  EXPECT_EQ(text.algorithm, "ssh-ed25519");
  EXPECT_TRUE(text.fingerprint.starts_with("SHA256:"));
  EXPECT_EQ(text.fingerprint.size(), 50u);
}
