// The provider's side of connecting: KVM machines, instances' SFTP access and KVM credentials.
#pragma once

#include "core/runtime.h"
#include "ssh/connection.h"

#include <optional>
#include <string>

namespace ob {

Task<ConnectSpec> resolve_kvm(std::string id);
Task<ConnectSpec> resolve_instance_sftp(std::string id);

// The machine's password from the provider when its user is exactly `user`; none when the call fails.
// Throws "invalid_id" for an id that cannot go into an API path.
Task<std::optional<std::string>> kvm_credentials_password(std::string id, std::string user);

}  // namespace ob
