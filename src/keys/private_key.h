// Private and public SSH keys: decoding of the common file forms, generation, and the OpenSSH texts.
#pragma once

#include "core/app_error.h"

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ob::keys {

// A decoded private key with the comment it carried (empty for forms without one).
struct PrivateKey {
  std::shared_ptr<ssh_key_struct> key;
  std::string comment;
  std::uint32_t check = 0;  // the container's check integer; 0 lets the writer pick one
};

// Takes ownership of a libssh key.
std::shared_ptr<ssh_key_struct> adopt_key(ssh_key key);

// OpenSSH, PKCS#8, PKCS#1, SEC1 (PEM, also with legacy encryption) and PuTTY (v2, v3). Throws AppError
// "passphrase_required", "passphrase_wrong" or "key_invalid". An empty passphrase counts as none.
PrivateKey decode_private_key(std::string_view text, const std::optional<std::string>& passphrase);

// A new Ed25519 key with the comment; throws "key_invalid".
PrivateKey generate_key(std::string comment);

// Unencrypted OpenSSH private-key text with line-feed line endings; keeps the comment.
std::string encode_openssh_private_key(const PrivateKey& key);

// The public half in the forms OpenSSH shows.
struct PublicKeyText {
  std::string algorithm;    // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string base64;       // the wire encoding (the public key blob)
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the blob's SHA-256
  std::string line() const { return algorithm + " " + base64; }
};
PublicKeyText public_key_text(const ssh_key_struct* key);

// "SHA256:" + the unpadded standard base64 of SHA-256 of the blob.
std::string fingerprint_of_blob(std::string_view blob);
// The fingerprint of an OpenSSH public-key line (a trailing comment is allowed); none when it does not read.
std::optional<std::string> key_fingerprint(std::string_view line);
// The algorithm of an OpenSSH public-key line (RSA as "ssh-rsa"); none when it does not read.
std::optional<std::string> key_line_algorithm(std::string_view line);

}  // namespace ob::keys
