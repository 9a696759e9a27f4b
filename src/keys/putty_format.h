// PuTTY private-key files (format versions 2 and 3), which libssh does not read.
#pragma once

#include "keys/private_key.h"

namespace ob::keys {

// Throws "passphrase_required", "passphrase_wrong" or "key_invalid".
PrivateKey decode_putty_key(std::string_view text, const std::optional<std::string>& passphrase);

}  // namespace ob::keys
