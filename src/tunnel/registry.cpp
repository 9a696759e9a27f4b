// The running tunnels: "tunnel_start", "tunnel_stop", the accept loop of each tunnel and the "tunnels" event.
#include "tunnel/tunnel.h"

#include "core/error_map.h"
#include "core/events.h"
#include "store/store.h"
#include "tunnel/connection.h"

#include <mutex>

namespace ob {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct RunningTunnel {
  std::shared_ptr<CancelToken> cancel;
  std::uint16_t port = 0;
};

class TunnelRegistry {
 public:
  bool contains(const std::string& id) {
    std::lock_guard lock(m_);
    return entries_.contains(id);
  }
  // Refuses an id that is present: two overlapping starts must not hide one tunnel from "tunnel_stop".
  bool insert(const std::string& id, RunningTunnel tunnel) {
    std::lock_guard lock(m_);
    return entries_.emplace(id, std::move(tunnel)).second;
  }
  // Only the tunnel's own entry goes.
  void remove(const std::string& id, const std::shared_ptr<CancelToken>& token) {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.cancel == token) entries_.erase(it);
  }
  void cancel(const std::string& id) {
    std::lock_guard lock(m_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.cancel->cancel();
  }
  std::map<std::string, std::uint16_t> ports() {
    std::lock_guard lock(m_);
    std::map<std::string, std::uint16_t> out;
    for (const auto& [id, tunnel] : entries_) out.emplace(id, tunnel.port);
    return out;
  }

 private:
  std::mutex m_;
  std::map<std::string, RunningTunnel> entries_;
};

TunnelRegistry& tunnels() {
  static TunnelRegistry registry;
  return registry;
}

void emit_tunnels() {
  OrderedJson payload = OrderedJson::object();
  for (const auto& [id, port] : running_tunnels()) payload[id] = port;
  emit_main("tunnels", payload);
}

// Accepts until cancelled; a failed accept (e.g. out of descriptors) pauses briefly instead of spinning.
Task<void> accept_connections(tcp::acceptor& listener, const TunnelDef& definition,
                              std::shared_ptr<SshConnection> connection, std::shared_ptr<CancelToken> token) {
  for (;;) {
    auto strand = asio::make_strand(runtime_executor());
    auto [ec, socket] = co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (ec) {
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    asio::co_spawn(strand, tunnel_connection_task(definition, connection, token, std::move(socket)), asio::detached);
  }
}

// Ends when the tunnel is cancelled or its SSH connection has ended; the first check is immediate.
Task<void> until_stopped(std::shared_ptr<SshConnection> connection, std::shared_ptr<CancelToken> token) {
  while (!token->cancelled() && connection->open()) {
    asio::steady_timer tick(co_await asio::this_coro::executor, tunnel_check_interval);
    co_await (token->wait() || tick.async_wait(asio::use_awaitable));
  }
}

Task<void> tunnel_accept_loop(TunnelDef definition, tcp::acceptor listener, std::shared_ptr<SshConnection> connection,
                              std::shared_ptr<CancelToken> token) {
  try {
    co_await (until_stopped(connection, token) || accept_connections(listener, definition, connection, token));
  } catch (...) {
    // Leaving is the same however the wait ended.
  }
  // The port is free before anyone hears that the tunnel has stopped, so a restart can bind it at once.
  boost::system::error_code ignored;
  listener.close(ignored);
  tunnels().remove(definition.id, token);
  emit_tunnels();
}

Task<std::uint16_t> start_tunnel(std::string id) {
  auto saved = co_await run_blocking([] { return load_tunnels(); });
  auto found = std::find_if(saved.begin(), saved.end(), [&](const TunnelDef& t) { return t.id == id; });
  if (found == saved.end()) fail("not_found");
  TunnelDef definition = *found;
  if (!definition.target) fail("host_missing");
  if (tunnels().contains(id)) fail("already_running");

  auto strand = asio::make_strand(runtime_executor());
  tcp::acceptor listener(strand);
  boost::system::error_code ec;
  tcp::endpoint wanted(asio::ip::address_v4::loopback(), definition.local_port);
  listener.open(wanted.protocol(), ec);
  // Connections of a tunnel stopped a moment ago may linger in TIME_WAIT; they must not keep the port.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(wanted, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw AppError::with_source("port_in_use", io_error_from(ec).text);
  auto bound = listener.local_endpoint(ec);
  if (ec) throw map_io_error(io_error_from(ec));
  std::uint16_t port = bound.port();

  auto connection = co_await ssh_connect(*definition.target);

  auto token = std::make_shared<CancelToken>();
  if (!tunnels().insert(id, RunningTunnel{token, port})) fail("already_running");
  emit_tunnels();
  asio::co_spawn(strand, tunnel_accept_loop(std::move(definition), std::move(listener), std::move(connection), token),
                 asio::detached);
  co_return port;
}

}  // namespace

std::map<std::string, std::uint16_t> running_tunnels() { return tunnels().ports(); }

void stop_tunnel(const std::string& id) { tunnels().cancel(id); }

void register_tunnel_commands(CommandTable& table) {
  table.add("tunnel_start", [](Args& a) -> Task<OrderedJson> {
    std::string id = a.text("id");
    co_return co_await start_tunnel(std::move(id));
  });
  table.add("tunnel_stop", [](Args& a) -> Task<OrderedJson> {
    std::string id = a.text("id");
    stop_tunnel(id);
    co_return nullptr;
  });
}

}  // namespace ob
