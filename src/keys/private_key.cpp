// Key decoding through libssh (and our PuTTY reader), Ed25519 generation, and the OpenSSH texts of a key.
#include "keys/private_key.h"

#include "keys/key_cost.h"
#include "keys/openssh_format.h"
#include "keys/putty_format.h"
#include "keys/wire.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>

namespace ob::keys {

namespace {

// Turns private-key text into a libssh key and back into OpenSSH text, and reads public-key lines.
// Decoding tries the PuTTY reader, then the OpenSSH container, then libssh's own import, where a
// refusing callback records in AskState that a passphrase was wanted. Generation builds the
// container's fields from a random seed and sends them through the same import as a container that
// was read. Encoding goes the other way: Ed25519 fields are read back from libssh's export, RSA
// and ECDSA fields are rebuilt by pem_fields, and write_openssh_private gets them with the key's
// comment and check integer.
struct AskState {
  bool asked = false;
};

// Called by libssh when encrypted text is imported without a passphrase; userdata is the AskState
// that decode_private_key passes. The flag outlives the refusal, so the failed import can be
// reported as "passphrase_required" and not as a damaged key.
int refuse_and_note(const char*, char*, size_t, int, int, void* userdata) {
  static_cast<AskState*>(userdata)->asked = true;
  return -1;  // never a terminal prompt
}

// Gives the content of an SSH mpint, without its length prefix. The top bit is the sign there, so
// a positive number that has it set gets a leading zero byte: 0x80 becomes 00 80, while 0x7f stays
// one byte. Zero gives an empty string.
std::string mpint(const BIGNUM* bn) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  if (!out.empty() && (static_cast<unsigned char>(out[0]) & 0x80)) out.insert(out.begin(), '\0');
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BnPtr bn_param(EVP_PKEY* pkey, const char* name) {
  // Has to start as null: OpenSSL then allocates the number itself, and the returned pointer owns
  // it.
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey, name, &bn)) throw AppError::with_source("key_invalid", "key component missing");
  return BnPtr(bn, BN_free);
}

std::string libssh_private_text(const ssh_key_struct* key) {
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(const_cast<ssh_key>(key), nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
    throw AppError::with_source("key_invalid", "the private key could not be exported");
  // The text is copied first because libssh allocated the buffer and its own function must release
  // it.
  std::string text(b64);
  ssh_string_free_char(b64);
  return text;
}

// The container's private fields of an RSA or ECDSA key, read from libssh's PEM export.
std::string pem_fields(const ssh_key_struct* key, std::string& keytype) {
  std::string pem = libssh_private_text(key);
  // The BIO reads pem in place and makes no copy, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey) throw AppError::with_source("key_invalid", "the private key could not be exported");
  WireWriter w;
  if (EVP_PKEY_base_id(pkey.get()) == EVP_PKEY_RSA) {
    keytype = "ssh-rsa";
    // The container wants n, e, d, iqmp, p, q in exactly this order; PKCS#1 would put the
    // coefficient last.
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2})
      w.string(mpint(bn_param(pkey.get(), name).get()));
    return w.take();
  }
  char group[64] = {};
  if (EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr))
    throw AppError::with_source("key_invalid", "unsupported key type");
  std::string g = group;
  // Maps OpenSSL's curve names to the SSH ones: prime256v1 gives nistp256 and thus the key type
  // ecdsa-sha2-nistp256. Another curve ends as an empty name, which throws below.
  std::string curve = g == "prime256v1"  ? "nistp256"
                      : g == "secp384r1" ? "nistp384"
                      : g == "secp521r1" ? "nistp521"
                                         : "";
  if (curve.empty()) throw AppError::with_source("key_invalid", "unsupported curve " + g);
  keytype = "ecdsa-sha2-" + curve;
  // Large enough for the three curves: an uncompressed nistp521 point takes 1 + 2 * 66 = 133
  // bytes.
  unsigned char point[256];
  size_t point_len = 0;
  if (!EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len))
    throw AppError::with_source("key_invalid", "key component missing");
  w.string(curve).string(std::string_view(reinterpret_cast<char*>(point), point_len));
  w.string(mpint(bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY).get()));
  return w.take();
}

struct LineParts {
  std::string algorithm;
  std::string base64;
  std::string blob;
};

// Splits "algorithm base64 comment" at single spaces. The type named inside the blob must equal
// the word in front, so a line that starts with options does not read.
std::optional<LineParts> read_line(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string algorithm(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  std::string b64(rest.substr(0, rest.find(' ')));
  auto blob = base64_decode(b64);
  if (!blob) return std::nullopt;
  WireReader r(*blob);
  auto type = r.string();
  if (!type || *type != algorithm) return std::nullopt;
  // The import only tests that libssh accepts the blob; the key is freed at once and the decoded
  // text is returned.
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(algorithm.c_str()), &key) != SSH_OK)
    return std::nullopt;
  ssh_key_free(key);
  return LineParts{algorithm, b64, *blob};
}

}  // namespace

std::shared_ptr<ssh_key_struct> adopt_key(ssh_key key) { return std::shared_ptr<ssh_key_struct>(key, ssh_key_free); }

std::string fingerprint_of_blob(std::string_view blob) {
  // The 32 digest bytes encode to 44 base64 characters, the last of them padding, so 43 follow the
  // prefix.
  unsigned char digest[32];
  EVP_Digest(blob.data(), blob.size(), digest, nullptr, EVP_sha256(), nullptr);
  std::string b64 = base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

PublicKeyText public_key_text(const ssh_key_struct* key) {
  char* b64 = nullptr;
  if (!key || ssh_pki_export_pubkey_base64(const_cast<ssh_key>(key), &b64) != SSH_OK || !b64)
    throw AppError::with_source("key_invalid", "the public key could not be written");
  PublicKeyText out;
  out.base64 = b64;
  ssh_string_free_char(b64);
  auto blob = base64_decode(out.base64);
  if (!blob) throw AppError::with_source("key_invalid", "the public key could not be written");
  // The algorithm name comes from the blob's first string, the same one read_line compares with
  // the word in front.
  WireReader r(*blob);
  auto type = r.string();
  if (!type) throw AppError::with_source("key_invalid", "the public key could not be written");
  out.algorithm = std::string(*type);
  out.fingerprint = fingerprint_of_blob(*blob);
  return out;
}

std::optional<std::string> key_fingerprint(std::string_view line) {
  auto parts = read_line(line);
  if (!parts) return std::nullopt;
  return fingerprint_of_blob(parts->blob);
}

std::optional<std::string> key_line_algorithm(std::string_view line) {
  auto parts = read_line(line);
  if (!parts) return std::nullopt;
  return parts->algorithm;
}

PrivateKey decode_private_key(std::string_view text, const std::optional<std::string>& passphrase_in) {
  std::optional<std::string> passphrase = passphrase_in;
  if (passphrase && passphrase->empty()) passphrase.reset();
  // For blank text the search gives npos; min turns that into the size, so substr yields an empty
  // view and does not throw.
  std::string_view trimmed = text.substr(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  if (trimmed.starts_with("PuTTY-User-Key-File-")) return decode_putty_key(trimmed, passphrase);
  // Has to run before read_openssh_private, which leaves judging the derivation cost to its
  // caller.
  check_derivation_cost(text, passphrase.has_value());
  // Also encrypted containers are opened here: libssh would leave an RSA key unable to be exported, and so stored.
  if (auto container = read_openssh_private(text, passphrase)) return import_openssh(*container);
  std::string owned(text);
  AskState ask;
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(owned.c_str(), passphrase ? passphrase->c_str() : nullptr, refuse_and_note,
                                         &ask, &raw);
  // The order of the tests picks the error: with a passphrase given, a failure counts as a wrong
  // one; without one, the callback's flag tells an encrypted key from unreadable text.
  if (rc != SSH_OK || !raw) {
    if (raw) ssh_key_free(raw);
    if (passphrase) throw AppError::make("passphrase_wrong");
    if (ask.asked) throw AppError::make("passphrase_required");
    throw AppError::with_source("key_invalid", "not a private key in a known format, or a damaged one");
  }
  return PrivateKey{adopt_key(raw), {}, 0};
}

PrivateKey generate_key(std::string comment) {
  std::uint32_t check = 0;
  unsigned char seed[32];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1 || RAND_bytes(seed, sizeof seed) != 1)
    throw AppError::with_source("key_invalid", "no random numbers");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), EVP_PKEY_free);
  unsigned char pk[32];
  size_t pk_len = sizeof pk;
  if (!pkey || !EVP_PKEY_get_raw_public_key(pkey.get(), pk, &pk_len))
    throw AppError::with_source("key_invalid", "Ed25519 key generation failed");
  std::string_view pub(reinterpret_cast<char*>(pk), pk_len);
  // The container stores an Ed25519 secret as the seed followed by the public key, 32 + 32 = 64
  // bytes, and has the public key once more as a field before it.
  std::string secret(reinterpret_cast<char*>(seed), sizeof seed);
  secret.append(pub);
  OpensshKey parts{"ssh-ed25519", WireWriter().string("ssh-ed25519").string(pub).take(),
                   WireWriter().string(pub).string(secret).take(), std::move(comment)};
  PrivateKey key = import_openssh(parts);
  // Kept with the key so that encoding it again writes the same nonzero check integer.
  key.check = check;
  OPENSSL_cleanse(seed, sizeof seed);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

std::string encode_openssh_private_key(const PrivateKey& key) {
  OpensshKey parts;
  if (ssh_key_type(key.key.get()) == SSH_KEYTYPE_ED25519) {
    // No passphrase is needed to read this back, since libssh_private_text exports without one.
    auto exported = read_openssh_private(libssh_private_text(key.key.get()));
    if (!exported) throw AppError::with_source("key_invalid", "the private key could not be exported");
    parts = std::move(*exported);
  } else {
    parts.fields = pem_fields(key.key.get(), parts.keytype);
    // The optional holds a value here: public_key_text has already decoded this same base64 and
    // throws when that fails.
    parts.public_blob = *base64_decode(public_key_text(key.key.get()).base64);
  }
  parts.comment = key.comment;
  std::uint32_t check = key.check;
  if (check == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  return write_openssh_private(parts, check);
}

}  // namespace ob::keys
