// Our own writer and reader of the OpenSSH private-key container: libssh's exporter drops the comment, and its
// reader leaves RSA keys without what it needs to export them again.
#include "keys/openssh_format.h"

#include "keys/bcrypt_pbkdf.h"
#include "keys/wire.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <utility>

namespace ob::keys {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";

}  // namespace

std::string write_openssh_private(const OpensshKey& key, std::uint32_t check) {
  WireWriter section;
  section.u32(check).u32(check).string(key.keytype).raw(key.fields).string(key.comment);
  std::string priv = section.take();
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);
  WireWriter blob;
  blob.raw(kMagic).string("none").string("none").string("").u32(1).string(key.public_blob).string(priv);
  std::string b64 = base64_encode(blob.data());
  std::string out(kBegin);
  out += '\n';
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + '\n';
  out += kEnd;
  out += '\n';
  return out;
}

namespace {

// The container's bytes after the magic; none when the text holds no container.
std::optional<std::string> container_body(std::string_view text) {
  auto begin = text.find(kBegin);
  auto end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  auto raw = base64_decode(text.substr(begin + kBegin.size(), end - begin - kBegin.size()));
  if (!raw || raw->compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  return raw->substr(kMagic.size());
}

// Cipher, key derivation and its options: the fields every container starts with.
struct Header {
  std::string_view cipher, kdf, kdf_options;
};

std::optional<Header> read_header(WireReader& r) {
  auto cipher = r.string();
  auto kdf = r.string();
  auto kdf_options = r.string();
  if (!cipher || !kdf || !kdf_options) return std::nullopt;
  return Header{*cipher, *kdf, *kdf_options};
}

}  // namespace

std::optional<OpensshKdf> read_openssh_kdf(std::string_view text) {
  auto body = container_body(text);
  if (!body) return std::nullopt;
  WireReader r(*body);
  auto header = read_header(r);
  if (!header) return std::nullopt;
  OpensshKdf out{std::string(header->cipher), std::string(header->kdf), 0};
  if (out.name == "bcrypt") {
    WireReader options(header->kdf_options);
    auto salt = options.string();
    auto rounds = options.u32();
    if (!salt || !rounds) return std::nullopt;
    out.rounds = *rounds;
  }
  return out;
}

namespace {

// The ciphers of encrypted containers that we open ourselves; others are left to libssh.
struct CipherName {
  std::string_view name;
  const EVP_CIPHER* (*cipher)();
};
constexpr CipherName kCiphers[] = {{"aes128-ctr", EVP_aes_128_ctr}, {"aes192-ctr", EVP_aes_192_ctr},
                                   {"aes256-ctr", EVP_aes_256_ctr}, {"aes128-cbc", EVP_aes_128_cbc},
                                   {"aes192-cbc", EVP_aes_192_cbc}, {"aes256-cbc", EVP_aes_256_cbc}};
constexpr std::size_t kAesBlock = 16;

const EVP_CIPHER* cipher_named(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.name == name) return c.cipher();
  return nullptr;
}

// The private section decrypted with the key and IV that bcrypt_pbkdf derives from the passphrase. Whether the
// passphrase was right shows only in the check integers inside.
std::string decrypt_section(const EVP_CIPHER* cipher, std::string_view kdf_options, std::string_view section,
                            const std::string& passphrase) {
  WireReader options(kdf_options);
  auto salt = options.string();
  auto rounds = options.u32();
  if (!salt || !rounds || section.size() % kAesBlock != 0)
    throw AppError::with_source("key_invalid", "the private key could not be read");
  auto key_length = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
  auto iv_length = static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher));
  std::string derived = bcrypt_pbkdf(passphrase, *salt, key_length + iv_length, *rounds);
  auto* key = reinterpret_cast<const unsigned char*>(derived.data());
  std::string plain(section.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, key + key_length) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(section.data()),
                              static_cast<int>(section.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;
  OPENSSL_cleanse(derived.data(), derived.size());
  if (!ok) throw AppError::with_source("key_invalid", "the private key could not be decrypted");
  return plain;
}

// Wipes the decrypted section whichever way reading it ends.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::optional<OpensshKey> read_openssh_private(std::string_view text, const std::optional<std::string>& passphrase) {
  auto body = container_body(text);
  if (!body) return std::nullopt;
  WireReader r(*body);
  auto header = read_header(r);
  auto count = r.u32();
  if (!header || !count || *count != 1) return std::nullopt;
  auto pub = r.string();
  auto priv = r.string();
  if (!pub || !priv) return std::nullopt;
  bool encrypted = header->cipher != "none";
  Wiped plain;
  if (encrypted) {
    const EVP_CIPHER* cipher = cipher_named(header->cipher);
    if (!cipher || header->kdf != "bcrypt" || !passphrase) return std::nullopt;
    plain.bytes = decrypt_section(cipher, header->kdf_options, *priv, *passphrase);
    priv = plain.bytes;
  }
  WireReader p(*priv);
  auto c1 = p.u32();
  auto c2 = p.u32();
  if (encrypted && (!c1 || !c2 || *c1 != *c2)) throw AppError::make("passphrase_wrong");
  auto type = p.string();
  if (!c1 || !c2 || *c1 != *c2 || !type) return std::nullopt;
  int strings = *type == "ssh-ed25519"             ? 2
                : *type == "ssh-rsa"               ? 6
                : *type == "ssh-dss"               ? 5
                : type->starts_with("ecdsa-sha2-") ? 3
                                                   : -1;
  if (strings < 0) return std::nullopt;
  std::string_view fields_start = p.rest();
  for (int i = 0; i < strings; ++i)
    if (!p.string()) return std::nullopt;
  std::string_view fields = fields_start.substr(0, fields_start.size() - p.rest().size());
  auto comment = p.string();
  if (!comment) return std::nullopt;
  return OpensshKey{std::string(*type), std::string(*pub), std::string(fields), std::string(*comment)};
}

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BnPtr bignum(std::optional<std::string_view> mpint) {
  if (!mpint) throw AppError::with_source("key_invalid", "the private key could not be read");
  return BnPtr(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(mpint->data()), static_cast<int>(mpint->size()), nullptr),
      BN_free);
}

// An RSA key as traditional PEM with every CRT component: libssh builds RSA keys from the OpenSSH container without
// the two CRT exponents, and such a key can never be exported (and so never stored) again.
std::string rsa_pem(const OpensshKey& key) {
  WireReader r(key.fields);
  BnPtr n = bignum(r.string()), e = bignum(r.string()), d = bignum(r.string()), iqmp = bignum(r.string());
  BnPtr p = bignum(r.string()), q = bignum(r.string());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BnPtr p1(BN_dup(p.get()), BN_free), q1(BN_dup(q.get()), BN_free);
  BnPtr dmp1(BN_new(), BN_free), dmq1(BN_new(), BN_free);
  bool ok = ctx && p1 && q1 && dmp1 && dmq1 && BN_sub_word(p1.get(), 1) && BN_sub_word(q1.get(), 1) &&
            BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) && BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get());
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  ok = ok && build;
  const std::pair<const char*, const BIGNUM*> parts[] = {{OSSL_PKEY_PARAM_RSA_N, n.get()},
                                                         {OSSL_PKEY_PARAM_RSA_E, e.get()},
                                                         {OSSL_PKEY_PARAM_RSA_D, d.get()},
                                                         {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
                                                         {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
                                                         {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
                                                         {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()},
                                                         {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()}};
  for (const auto& [name, value] : parts) ok = ok && value && OSSL_PARAM_BLD_push_BN(build.get(), name, value);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(ok ? OSSL_PARAM_BLD_to_param(build.get()) : nullptr,
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  ok = params && kctx && EVP_PKEY_fromdata_init(kctx.get()) == 1 &&
       EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!ok || !bio ||
      !PEM_write_bio_PrivateKey_traditional(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr))
    throw AppError::with_source("key_invalid", "the private key could not be read");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(len));
  return pem;
}

}  // namespace

PrivateKey import_openssh(const OpensshKey& key) {
  std::string text;
  if (key.keytype == "ssh-rsa") {
    text = rsa_pem(key);
  } else {
    std::uint32_t check;
    RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
    text = write_openssh_private(key, check);
  }
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(
      text.c_str(), nullptr, [](const char*, char*, size_t, int, int, void*) { return -1; }, nullptr, &raw);
  OPENSSL_cleanse(text.data(), text.size());
  if (rc != SSH_OK || !raw) throw AppError::with_source("key_invalid", "the private key could not be read");
  return PrivateKey{adopt_key(raw), key.comment};
}

}  // namespace ob::keys
