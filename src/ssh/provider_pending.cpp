// Until the provider's API client is part of the build, provider targets cannot be reached.
#include "ssh/provider.h"

namespace ob {

Task<ConnectSpec> resolve_kvm(std::string) { fail("offline"); }
Task<ConnectSpec> resolve_instance_sftp(std::string) { fail("offline"); }
Task<std::optional<std::string>> kvm_credentials_password(std::string, std::string) { co_return std::nullopt; }

}  // namespace ob
