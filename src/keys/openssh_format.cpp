// Our own writer of the OpenSSH private-key container: libssh's exporter drops the comment.
#include "keys/openssh_format.h"

#include "keys/wire.h"

#include <openssl/rand.h>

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

std::optional<OpensshKey> read_openssh_private(std::string_view text) {
  auto begin = text.find(kBegin);
  auto end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  auto raw = base64_decode(text.substr(begin + kBegin.size(), end - begin - kBegin.size()));
  if (!raw || raw->compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  WireReader r(std::string_view(*raw).substr(kMagic.size()));
  auto cipher = r.string();
  auto kdf = r.string();
  auto kdf_options = r.string();
  auto count = r.u32();
  if (!cipher || !kdf || !kdf_options || !count || *cipher != "none" || *count != 1) return std::nullopt;
  auto pub = r.string();
  auto priv = r.string();
  if (!pub || !priv) return std::nullopt;
  WireReader p(*priv);
  auto c1 = p.u32();
  auto c2 = p.u32();
  auto type = p.string();
  if (!c1 || !c2 || *c1 != *c2 || !type) return std::nullopt;
  int strings = *type == "ssh-ed25519" ? 2 : *type == "ssh-rsa" ? 6 : *type == "ssh-dss" ? 5
                : type->starts_with("ecdsa-sha2-")                        ? 3
                                                                          : -1;
  if (strings < 0) return std::nullopt;
  std::string_view fields_start = p.rest();
  for (int i = 0; i < strings; ++i)
    if (!p.string()) return std::nullopt;
  std::string_view fields = fields_start.substr(0, fields_start.size() - p.rest().size());
  auto comment = p.string();
  if (!comment) return std::nullopt;
  return OpensshKey{std::string(*type), std::string(*pub), std::string(fields), std::string(*comment)};
  return std::nullopt;
}

PrivateKey import_openssh(const OpensshKey& key) {
  std::uint32_t check;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  std::string text = write_openssh_private(key, check);
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, [](const char*, char*, size_t, int, int, void*) { return -1; },
                                         nullptr, &raw);
  if (rc != SSH_OK || !raw) throw AppError::with_source("key_invalid", "the private key could not be read");
  return PrivateKey{adopt_key(raw), key.comment};
}

}  // namespace ob::keys
