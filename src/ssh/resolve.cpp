// Target resolution: a saved host, a KVM machine or an instance's SFTP access becomes a ConnectSpec.
#include "ssh/connection.h"

#include "ssh/provider.h"
#include "store/store.h"

namespace ob {

namespace {

// Saved hosts are resolved here straight from the store, while KVM and SFTP targets are awaited
// from the provider's functions; the remaining target kinds leave the switch and fail with
// "not_ssh", as does a saved FTP host.
ConnectSpec resolve_host(const std::string& id) {
  auto host = find_host(id);
  if (!host) fail("host_missing");
  if (host->protocol == Protocol::ftp) fail("not_ssh");
  ConnectSpec spec;
  spec.auth = host->auth;
  spec.label = host->name;
  spec.host = host->host;
  spec.user = host->user;
  spec.start_dir = host->start_dir;
  spec.startup = host->startup;
  // A host saved under the id "kvm:7" gets "host:kvm:7", the same account that resolve_kvm builds
  // for machine 7.
  spec.account = "host:" + id;
  spec.jump = host->jump;
  spec.port = host->port == 0 ? 22 : host->port;
  return spec;
}

}  // namespace

Task<ConnectSpec> resolve_target(Target target) {
  switch (target.kind) {
    case Target::Kind::host: co_return resolve_host(target.id);
    case Target::Kind::kvm: co_return co_await resolve_kvm(std::move(target.id));
    case Target::Kind::instanceSftp: co_return co_await resolve_instance_sftp(std::move(target.id));
    case Target::Kind::instance:
    case Target::Kind::local: break;
  }
  fail("not_ssh");
}

}  // namespace ob
