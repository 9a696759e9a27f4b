// The registry of open console sockets, their queues, and the commands that write to and close them.
#include "socket/queue.h"

#include "core/json.h"
#include "core/shared_cell.h"
#include "dispatch/dispatch.h"

#include <map>
#include <mutex>

namespace ob {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<QueueSender>, std::less<>> sockets;
};

// A function-local static is built on first use, so the limits are ready even for callers that run
// during static initialisation.
SharedCell<SocketLimits>& limits() {
  static SharedCell<SocketLimits> cell;
  return cell;
}

Registry& registry() {
  static Registry r;
  return r;
}

// Counted in bytes of UTF-8, not in characters; exactly 2048 still passes.
constexpr std::size_t max_text = 2048;

// Printable ASCII and tab only. The bytes are read as unsigned, so those from 0x80 up fail the
// range test instead of turning negative.
bool valid_socket_header(const std::string& value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

// A JSON body of "socket_send_binary": an array of byte values.
std::string bytes_from_json(const std::string& body) {
  try {
    JsonDocument doc;
    parse_strict(body, doc);
    // The cursor carries the recorded positions, so an error can point at the offending element.
    JsonCursor c(doc.value, &doc.positions);
    if (!c.value().is_array()) c.invalid_type("a sequence");
    std::string out;
    for (const auto& item : c.value()) {
      JsonCursor b = c.at(item);
      // Type is tested before range: 1.5 or "7" is an invalid type, while -1 and 256 are integers
      // of invalid value. Only 0 to 255 reaches the cast.
      if (!item.is_number_integer()) b.invalid_type("u8");
      if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) b.invalid_value("u8");
      out += static_cast<char>(item.get<std::uint64_t>());
    }
    return out;
  } catch (const JsonError& e) {
    throw map_json_error(e);
  }
}

}  // namespace

SocketLimits socket_limits() { return limits().get(); }

void set_socket_limits(SocketLimits value) { limits().set(value); }

Task<bool> SocketQueue::send(std::optional<OutgoingMessage> message) {
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [this](auto handler, std::optional<OutgoingMessage> m) {
          // The lock covers only the start of the send, not the wait for room. Held across the
          // wait, it would block end(), which has to cancel that very wait.
          std::lock_guard lock(mutex_);
          channel.async_send(boost::system::error_code{}, std::move(m), std::move(handler));
        },
        asio::use_awaitable, std::move(message));
  } catch (const boost::system::system_error&) {
    // A cancelled wait and a closed channel both arrive as system_error; callers only learn that
    // the message was not queued.
    co_return false;
  }
  co_return true;
}

void SocketQueue::end() {
  std::lock_guard lock(mutex_);
  // Cancel before close: once closed, the channel no longer tells waiting senders from receivers.
  channel.cancel();
  channel.close();
}

QueueSender::~QueueSender() {  // NOLINT(bugprone-exception-escape): see the declaration
  // A destructor cannot wait, so the marker is first tried without blocking. The spawned fallback
  // holds its own reference to the queue, which must outlive this object.
  if (queue_->channel.try_send(boost::system::error_code{}, std::nullopt)) return;
  // Full: the marker waits for room behind the queued messages; an ended queue drops it.
  asio::co_spawn(
      queue_->channel.get_executor(), [queue = queue_]() -> Task<void> { co_await queue->send(std::nullopt); },
      asio::detached);
}

Task<bool> QueueSender::send(OutgoingMessage message) { return queue_->send(std::move(message)); }

void register_socket(const std::string& id, std::shared_ptr<QueueSender> sender) {
  // Declared before the lock so that it is destroyed after the unlock: dropping the last reference
  // runs ~QueueSender, which should not happen under the registry's mutex.
  std::shared_ptr<QueueSender> replaced;
  std::lock_guard lock(registry().mutex);
  auto& slot = registry().sockets[id];
  replaced = std::exchange(slot, std::move(sender));
}

// Copies the sender under the lock and waits outside it, so one full queue does not stall the
// other sockets. The copy also holds back the end marker: a socket removed during the wait still
// gets this message before its end.
Task<void> socket_enqueue(std::string id, OutgoingMessage message) {
  std::shared_ptr<QueueSender> sender;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().sockets.find(id);
    if (it != registry().sockets.end()) sender = it->second;
  }
  if (!sender || !co_await sender->send(std::move(message))) throw AppError::make("closed");
}

void socket_remove(const std::string& id) {
  std::shared_ptr<QueueSender> removed;  // released after the lock
  std::lock_guard lock(registry().mutex);
  auto it = registry().sockets.find(id);
  // Removing an unknown id does nothing, so "socket_close" can be repeated and still answers null.
  if (it == registry().sockets.end()) return;
  removed = std::move(it->second);
  registry().sockets.erase(it);
}

bool socket_registered(const std::string& id) {
  std::lock_guard lock(registry().mutex);
  return registry().sockets.contains(id);
}

void register_socket_commands(CommandTable& table) {
  table.add("socket_send", [](Args& a) -> Task<OrderedJson> {
    std::string id = a.text("id");
    std::string text = a.text("text");
    if (text.size() > max_text) throw AppError::make("command_too_long");
    co_await socket_enqueue(std::move(id), {false, std::move(text)});
    co_return nullptr;
  });
  table.add("socket_send_binary", [](Args& a) -> Task<OrderedJson> {
    const fw::InvokeRequest& request = a.request();
    const std::string* id = request.header("x-socket");
    // A missing or malformed header is answered like an unknown socket.
    if (!id || !valid_socket_header(*id)) throw AppError::make("closed");
    // A raw body is taken byte for byte; otherwise the body must be a JSON array, so [72,105]
    // sends the two bytes "Hi".
    std::string bytes = request.raw_body ? request.body : bytes_from_json(request.body);
    co_await socket_enqueue(*id, {true, std::move(bytes)});
    co_return nullptr;
  });
  table.add("socket_close", [](Args& a) -> Task<OrderedJson> {
    socket_remove(a.text("id"));
    co_return nullptr;
  });
}

}  // namespace ob
