// The application's SSH keys: public records in "keys.json", private halves in the keychain.
#pragma once

#include "core/runtime.h"
#include "keys/private_key.h"
#include "store/records.h"

#include <string>

namespace ob {

class CommandTable;

inline constexpr const char* APP_KEY_ID = "orbekhost";

// A key file's text; files over 64 KiB are "key_invalid" without being read; I/O errors by map_io_error.
Task<std::string> read_key_file(std::string path);

// Keychain first ("key:" + id), then "keys.json" (a former entry with this id replaced). Throws "key_invalid",
// "key_too_large" (OpenSSH text over 1200 bytes), "keychain" or the store's write error.
Task<AppKey> store_key(std::string id, std::string name, keys::PrivateKey key);

// "key_create", "key_import", "key_remove", "key_app".
void register_key_commands(CommandTable& table);

}  // namespace ob
