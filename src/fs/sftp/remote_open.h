// The opener "fs_open" uses for every target but the local disk.
#pragma once

#include "fs/sessions.h"

namespace ob {

// SFTP for saved SSH hosts, KVM machines and instance SFTP access; "unsupported" for FTP hosts and instances.
Task<OpenedBackend> open_remote_backend(Target target);

// Hands open_remote_backend to "fs_open".
void install_remote_opener();

}  // namespace ob
