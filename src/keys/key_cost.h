// The cost a key file asks of its key derivation, read and judged before anything is derived.
#pragma once

#include <cstdint>
#include <string_view>

namespace ob::keys {

// For OpenSSH and encrypted PKCS#8 texts (others pass): without a passphrase an encrypted key answers
// "passphrase_required" at once; with one, a derivation dearer than the usual key tools ever write is "key_invalid".
void check_derivation_cost(std::string_view text, bool has_passphrase);

// The Argon2 parameters of a PuTTY file (memory in KiB); "key_invalid" beyond what PuTTY writes.
void check_argon2_cost(std::uint32_t memory_kib, std::uint32_t passes, std::uint32_t parallelism);

}  // namespace ob::keys
