// The OpenSSH private-key container ("openssh-key-v1"): written unencrypted, read also when encrypted.
#pragma once

#include "keys/private_key.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ob::keys {

// The key-type specific private fields as the container holds them (after the key type, before the comment).
struct OpensshKey {
  std::string keytype;
  std::string public_blob;
  std::string fields;
  std::string comment;
};

std::string write_openssh_private(const OpensshKey& key, std::uint32_t check);
// Reads a container, decrypting it with the passphrase when it is encrypted by bcrypt and AES (CTR or CBC): none
// when the text is no such container, or is encrypted otherwise or without a passphrase. Throws "passphrase_wrong"
// and "key_invalid". The derivation cost is for the caller to judge first.
std::optional<OpensshKey> read_openssh_private(std::string_view text,
                                               const std::optional<std::string>& passphrase = std::nullopt);
// How a container is encrypted: cipher and key-derivation names, and the bcrypt rounds (0 for others).
struct OpensshKdf {
  std::string cipher;
  std::string name;
  std::uint32_t rounds = 0;
};
// None when the text is no such container.
std::optional<OpensshKdf> read_openssh_kdf(std::string_view text);
// Imports a container through libssh; throws "key_invalid".
PrivateKey import_openssh(const OpensshKey& key);

}  // namespace ob::keys
