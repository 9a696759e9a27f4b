// Reads PuTTY key files: header fields, base64 blobs, AES-256-CBC decryption (SHA-1 or Argon2 key) and the MAC.
#include "keys/putty_format.h"

#include "keys/key_cost.h"
#include "keys/openssh_format.h"
#include "keys/wire.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <map>
#include <optional>
#include <sstream>

namespace ob::keys {

namespace {

// Reads a PuTTY key file and hands its key to libssh by way of the OpenSSH container's field
// layout. decode_putty_key drives the steps: parse splits the text into header fields and two
// blobs, the private blob is decrypted if needed, the MAC is checked over the plaintext, and
// to_openssh reorders the numbers for import_openssh. The version decides how keys are derived,
// SHA-1 for 2 and Argon2 for 3, and which hash the MAC uses. The MAC check has to come before
// to_openssh, because decryption itself does not notice a wrong passphrase.
[[noreturn]] void invalid(const std::string& why) { throw AppError::with_source("key_invalid", why); }

std::string sha1(std::string_view data) {
  unsigned char d[20];
  EVP_Digest(data.data(), data.size(), d, nullptr, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// An odd length or a character that is not hexadecimal gives none, but empty text gives an empty
// string. Both letter cases are read: "7F" becomes 7 << 4 | 15 = 127.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(text[i]), lo = v(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

struct PuttyFile {
  // Stays 0 until a header line names version 2 or 3; parse rejects a file that ends with 0.
  int version = 0;
  std::string algorithm;
  std::map<std::string, std::string> fields;
  std::string public_blob;
  // As stored in the file, so still encrypted when the Encryption field names a cipher.
  std::string private_blob;
};

PuttyFile parse(std::string_view text) {
  PuttyFile f;
  std::istringstream in{std::string(text)};
  std::string line;
  // Splits at the first ": ", so a value may contain the separator itself: "Comment: a: b" gives
  // "Comment" and "a: b".
  auto field = [](const std::string& l) -> std::pair<std::string, std::string> {
    auto colon = l.find(": ");
    if (colon == std::string::npos) invalid("malformed PuTTY key file");
    return {l.substr(0, colon), l.substr(colon + 2)};
  };
  // Consumes the counted lines from the same stream the main loop reads, so the loop goes on with
  // the header after the blob. It overwrites the shared line, which is harmless to key and value
  // because field returns copies.
  auto blob = [&](const std::string& count) {
    int lines = 0;
    try {
      lines = std::stoi(count);
    } catch (...) {
      invalid("malformed PuTTY key file");
    }
    // Bounds how much a count in the file can make the loop read. Zero passes and gives an empty
    // blob, which decode_putty_key rejects later.
    if (lines < 0 || lines > 1024) invalid("malformed PuTTY key file");
    std::string b64;
    for (int i = 0; i < lines; ++i) {
      if (!std::getline(in, line)) invalid("truncated PuTTY key file");
      if (!line.empty() && line.back() == '\r') line.pop_back();
      b64 += line;
    }
    // The lines are joined before decoding, as only the whole text has to be complete base64.
    auto raw = base64_decode(b64);
    if (!raw) invalid("malformed PuTTY key file");
    return *raw;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto [key, value] = field(line);
    if (key.starts_with("PuTTY-User-Key-File-")) {
      f.version = key == "PuTTY-User-Key-File-2" ? 2 : key == "PuTTY-User-Key-File-3" ? 3 : 0;
      f.algorithm = value;
    } else if (key == "Public-Lines") {
      f.public_blob = blob(value);
    } else if (key == "Private-Lines") {
      f.private_blob = blob(value);
    } else {
      f.fields[key] = value;
    }
  }
  if (f.version == 0) invalid("unsupported PuTTY key file version");
  return f;
}

// The result is as long as the digest of md: 20 bytes for SHA-1, 32 for SHA-256.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// OpenSSL takes 32 key bytes and 16 IV bytes from the pointers without seeing the views' sizes, so
// callers must pass views of those lengths.
std::string aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  if (data.size() % 16) invalid("malformed PuTTY key file");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // With padding removal off, the output is as long as the input. Any filler at the end stays in,
  // which the MAC needs since it covers the whole decrypted blob.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  out.resize(static_cast<std::size_t>(n1) + static_cast<std::size_t>(n2));
  return out;
}

// Cipher key, IV and MAC key of a version 3 file.
std::string argon2_keys(const PuttyFile& f, const std::string& passphrase) {
  // Unlike the lookups in decode_putty_key, a missing field throws here and is named in the error.
  auto get = [&](const char* name) {
    auto it = f.fields.find(name);
    if (it == f.fields.end()) invalid(std::string("PuTTY key file without ") + name);
    return it->second;
  };
  std::string flavour = get("Key-Derivation");
  std::optional<argon2_type> type;
  if (flavour == "Argon2id") type = Argon2_id;
  if (flavour == "Argon2i") type = Argon2_i;
  if (flavour == "Argon2d") type = Argon2_d;
  if (!type) invalid("unsupported key derivation " + flavour);
  auto number = [&](const char* name) {
    std::string text = get(name);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one decimal number that fits 32 bits: "8192 " stops early and
    // "4294967296" overflows, and both are rejected.
    if (ec != std::errc() || end != text.data() + text.size()) invalid("malformed PuTTY key file");
    return value;
  };
  std::uint32_t memory = number("Argon2-Memory"), passes = number("Argon2-Passes");
  std::uint32_t parallelism = number("Argon2-Parallelism");
  // The three costs come from the file, so they are judged before argon2_hash spends the memory
  // and time.
  check_argon2_cost(memory, passes, parallelism);
  auto salt = unhex(get("Argon2-Salt"));
  if (!salt) invalid("malformed PuTTY key file");
  // One derivation yields 32 + 16 + 32 = 80 bytes, which the caller cuts up in the order key, IV,
  // MAC key.
  std::string out(80, '\0');
  int rc = argon2_hash(passes, memory, parallelism, passphrase.data(), passphrase.size(), salt->data(), salt->size(),
                       out.data(), out.size(), nullptr, 0, *type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) invalid(argon2_error_message(rc));
  return out;
}

OpensshKey to_openssh(const PuttyFile& f, std::string_view priv, const std::string& comment) {
  WireReader pub(f.public_blob);
  auto type = pub.string();
  // The type stands both in the header line and inside the public blob, and the two must agree.
  if (!type || *type != f.algorithm) invalid("PuTTY key file with mismatched key type");
  WireReader pr(priv);
  WireWriter fields;
  if (f.algorithm == "ssh-ed25519") {
    auto pk = pub.string();
    auto seed = pr.string();
    if (!pk || !seed || seed->size() != 32) invalid("malformed PuTTY key file");
    fields.string(*pk).string(std::string(*seed) + std::string(*pk));
  } else if (f.algorithm == "ssh-rsa") {
    // Each declarator is evaluated before the next, so the reads follow the file: e before n, then
    // d, p, q, iqmp.
    auto e = pub.string(), n = pub.string();
    auto d = pr.string(), p = pr.string(), q = pr.string(), iqmp = pr.string();
    if (!e || !n || !d || !p || !q || !iqmp) invalid("malformed PuTTY key file");
    // The container has n before e and iqmp before the primes, so the values are rearranged here.
    fields.string(*n).string(*e).string(*d).string(*iqmp).string(*p).string(*q);
  } else if (f.algorithm.starts_with("ecdsa-sha2-")) {
    auto curve = pub.string(), point = pub.string();
    auto d = pr.string();
    if (!curve || !point || !d) invalid("malformed PuTTY key file");
    fields.string(*curve).string(*point).string(*d);
  } else {
    invalid("unsupported key type " + f.algorithm);
  }
  return OpensshKey{f.algorithm, f.public_blob, fields.take(), comment};
}

}  // namespace

PrivateKey decode_putty_key(std::string_view text, const std::optional<std::string>& passphrase) {
  PuttyFile f = parse(text);
  std::string encryption = f.fields["Encryption"];
  std::string comment = f.fields["Comment"];
  // A missing field reads as empty text and decodes to an empty MAC, which then fails the length
  // comparison below.
  auto mac = unhex(f.fields["Private-MAC"]);
  if (!mac || f.public_blob.empty() || f.private_blob.empty()) invalid("malformed PuTTY key file");
  bool encrypted = encryption == "aes256-cbc";
  if (!encrypted && encryption != "none") invalid("unsupported PuTTY encryption " + encryption);
  if (encrypted && !passphrase) throw AppError::make("passphrase_required");
  // A passphrase given for an unencrypted file is ignored and does not enter the MAC key.
  std::string pass = encrypted ? *passphrase : std::string();

  std::string priv = f.private_blob;
  std::string mac_key;
  const EVP_MD* md;
  if (f.version == 2) {
    md = EVP_sha1();
    mac_key = sha1("putty-private-key-file-mac-key" + pass);
    if (encrypted) {
      // The explicit length 4 keeps the zero bytes, at which a plain C string would end. Two SHA-1
      // digests, with counters 0 and 1, give 40 bytes, of which the first 32 are the AES key.
      std::string key = sha1(std::string("\0\0\0\0", 4) + pass) + sha1(std::string("\0\0\0\1", 4) + pass);
      priv = aes256_cbc_decrypt(std::string_view(key).substr(0, 32), std::string(16, '\0'), priv);
      OPENSSL_cleanse(key.data(), key.size());
    }
  } else {
    md = EVP_sha256();
    // An unencrypted version 3 file skips the derivation and so needs no Argon2 fields.
    if (encrypted) {
      std::string keys = argon2_keys(f, pass);
      priv = aes256_cbc_decrypt(std::string_view(keys).substr(0, 32), std::string_view(keys).substr(32, 16), priv);
      mac_key = keys.substr(48, 32);
      OPENSSL_cleanse(keys.data(), keys.size());
    }
  }
  // Length prefixes keep the parts apart, so moving bytes from one field to its neighbour changes
  // the MAC input. priv is plaintext by now.
  std::string signed_data =
      WireWriter().string(f.algorithm).string(encryption).string(comment).string(f.public_blob).string(priv).take();
  std::string expected = hmac(md, mac_key, signed_data);
  // The sizes are compared first because CRYPTO_memcmp reads that many bytes from both sides; its
  // time does not depend on where they differ.
  if (expected.size() != mac->size() || CRYPTO_memcmp(expected.data(), mac->data(), expected.size()) != 0) {
    // In an encrypted file a wrong passphrase gives a wrong MAC key and garbage plaintext, so a
    // mismatch is reported as that.
    if (encrypted) throw AppError::make("passphrase_wrong");
    invalid("PuTTY key file fails its integrity check");
  }
  PrivateKey key = import_openssh(to_openssh(f, priv, comment));
  OPENSSL_cleanse(priv.data(), priv.size());
  return key;
}

}  // namespace ob::keys
