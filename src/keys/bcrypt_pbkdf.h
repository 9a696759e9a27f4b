// The bcrypt-based key derivation that OpenSSH uses for its encrypted private keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ob::keys {

// `length` bytes (1..1024) derived from the passphrase and salt (both non-empty) in `rounds` (at least 1) rounds.
std::string bcrypt_pbkdf(std::string_view passphrase, std::string_view salt, std::size_t length, std::uint32_t rounds);

}  // namespace ob::keys
