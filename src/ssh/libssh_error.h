// Sorting a libssh session's last error into the SSH error kinds that map_ssh_error knows.
#pragma once

#include "core/error_map.h"

#include <libssh/libssh.h>

namespace ob::ssh {

// channel_open: the failure came from opening a channel (a live session then means the server refused it).
SshError classify_libssh_error(ssh_session session, bool channel_open = false);

}  // namespace ob::ssh
