// The connection cache and ssh_connect: one connection per target, jump chains, handshake and login.
#include "ssh/connection.h"

#include "ssh/auth.h"
#include "store/store.h"
#include "trust/trust.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ob {

namespace {

using Key = std::pair<Target::Kind, std::string>;

// Held across a whole connect of its key; the reference is read and replaced only by the lock's holder.
struct Entry {
  AsyncMutex lock;
  std::weak_ptr<SshConnection> connection;
};

struct Cache {
  std::mutex m;
  std::map<Key, std::shared_ptr<Entry>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

Key key_of(const Target& target) { return {target.kind, target.id}; }

std::shared_ptr<Entry> connection_entry(const Key& key) {
  Cache& c = cache();
  std::lock_guard lock(c.m);
  auto& slot = c.entries[key];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

constexpr std::uint8_t max_jump_depth = 3;

std::atomic<std::chrono::milliseconds::rep> auth_step_limit_ms{ssh::SessionSettings{}.auth_step_limit.count()};

// The saved jump hosts ahead, walked before any of their locks is taken: a chain longer than three jump hosts
// (the target at `depth`, its jump hosts below it down to depth 3), or one that comes back to itself, fails here
// instead of waiting on a lock that the same chain, or a chain running the other way round, holds.
void check_jump_chain(const std::vector<Key>& chain, std::string jump, std::uint8_t depth) {
  std::vector<Key> seen = chain;
  std::optional<std::string> next = std::move(jump);
  for (unsigned level = depth + 1u; next; ++level) {
    Key key{Target::Kind::host, *next};
    if (level > max_jump_depth || std::find(seen.begin(), seen.end(), key) != seen.end()) fail("jump_loop");
    seen.push_back(key);
    auto host = find_host(*next);
    if (!host) return;  // the connect of that hop reports "host_missing"
    next = host->jump;
  }
}

Task<std::shared_ptr<SshConnection>> connect_chain(Target target, std::uint8_t depth, std::vector<Key> chain);

// The byte stream of the handshake: TCP, or a direct-tcpip channel of the jump host's connection.
Task<std::shared_ptr<ssh::Session>> open_session(const ConnectSpec& spec, std::uint8_t depth,
                                                 const std::vector<Key>& chain,
                                                 std::shared_ptr<SshConnection>& jump_connection) {
  ssh::SessionSettings settings;
  settings.host = spec.host;
  settings.port = spec.port;
  settings.auth_step_limit = std::chrono::milliseconds(auth_step_limit_ms);
  settings.host_key_algorithms = ssh::sort_host_key_algorithms(known_ssh_key_algorithms(spec.host, spec.port));
  ssh::HostKeyCheck check = [host = spec.host, port = spec.port](const ssh::ServerKey& key) {
    return check_server_key(host, port, key);
  };
  if (!spec.jump) co_return co_await ssh::Session::connect(std::move(settings), std::move(check));

  check_jump_chain(chain, *spec.jump, depth);
  jump_connection =
      co_await connect_chain(Target{Target::Kind::host, *spec.jump}, static_cast<std::uint8_t>(depth + 1), chain);
  auto channel = co_await jump_connection->handle->open_direct_tcpip(spec.host, spec.port, "127.0.0.1", 0);
  co_return co_await ssh::Session::connect_through(std::move(channel), std::move(settings), std::move(check));
}

Task<std::shared_ptr<SshConnection>> connect_chain(Target target, std::uint8_t depth, std::vector<Key> chain) {
  Key key = key_of(target);
  if (std::find(chain.begin(), chain.end(), key) != chain.end()) fail("jump_loop");
  chain.push_back(key);
  std::shared_ptr<Entry> entry = connection_entry(key);
  auto held = co_await entry->lock.lock();
  if (auto existing = entry->connection.lock(); existing && existing->open()) co_return existing;

  ConnectSpec spec = co_await resolve_target(target);
  std::shared_ptr<SshConnection> jump_connection;
  auto session = co_await open_session(spec, depth, chain, jump_connection);
  co_await authenticate(*session, spec);

  auto connection = std::make_shared<SshConnection>();
  connection->spec = std::move(spec);
  connection->handle = std::move(session);
  connection->jump_connection = std::move(jump_connection);
  entry->connection = connection;
  co_return connection;
}

}  // namespace

Task<std::shared_ptr<SshConnection>> ssh_connect(Target target, std::uint8_t depth) {
  return connect_chain(std::move(target), depth, {});
}

void set_auth_step_limit(std::chrono::milliseconds limit) { auth_step_limit_ms = limit.count(); }

void forget_connection(const Target& target) {
  Cache& c = cache();
  std::lock_guard lock(c.m);
  c.entries.erase(key_of(target));
}

}  // namespace ob
