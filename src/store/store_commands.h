// The commands that edit saved hosts, settings, snippets and tunnel definitions.
#pragma once

#include "dispatch/dispatch.h"
#include "store/records.h"

#include <functional>

namespace ob {

// "host_save", "host_remove", "host_has_secret", "settings_save", "snippets_save", "tunnels_save".
void register_store_commands(CommandTable& table);

// How a saved host's cached SSH connection is dropped, registered by the connection cache. "host_save" calls it
// after the file is written and the store lock released: Target kvm + machine id for a "kvm:" record, else
// host + id. Without a hook nothing is cached, so nothing is dropped.
void set_forget_connection_hook(std::function<void(const Target&)> hook);

}  // namespace ob
