// The terminal registry and the five terminal commands.
#include "term/terminals.h"

#include "core/text.h"
#include "dispatch/dispatch.h"
#include "store/records.h"

#include <map>
#include <mutex>

namespace ob {

namespace {

// Opens shells over SSH and keeps each one in a locked map, where later commands find it by id.
// term_open registers a session before it spawns term_reader, which sends the output and removes
// the entry when the channel ends. Acknowledgements from the page lower the session's unacked
// count and wake that pump, which waits while the count is above output_window. Commands hold
// their own share of the session, so one removed meanwhile stays valid until they return.
class Terminals {
 public:
  void insert(const std::string& id, std::shared_ptr<TermSession> term) {
    std::lock_guard lock(m_);
    map_[id] = std::move(term);
  }
  std::shared_ptr<TermSession> find(const std::string& id) {
    std::lock_guard lock(m_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  std::shared_ptr<TermSession> remove(const std::string& id) {
    std::lock_guard lock(m_);
    // Finding and removing are one step under the lock: when term_close races with the ending
    // pump, one of them gets the session and the other null.
    auto node = map_.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return map_.size();
  }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<TermSession>> map_;
};

Terminals& terminals() {
  static Terminals registry;
  return registry;
}

constexpr const char* terminal_type = "xterm-256color";

Task<OrderedJson> term_open(Args& a) {
  Target target = a.record("target", target_from_value);
  std::uint32_t cols = a.u32("cols");
  std::uint32_t rows = a.u32("rows");
  auto out = a.channel("channel");

  auto connection = co_await ssh_connect(std::move(target));
  // On any failure below the channel is released with this frame: nothing registered, nothing sent to the page.
  auto channel = co_await connection->handle->open_session();
  // A refused terminal or shell shows later, through what the server sends or its closing the channel.
  co_await channel->request_pty(terminal_type, cols, rows);
  try {
    co_await channel->request_env("COLORTERM", "truecolor");
  } catch (const AppError&) {
    // Optional: most servers refuse variables they were not told to accept.
  }
  co_await channel->request_shell();
  std::string start = terminal_start_text(connection->spec.start_dir, connection->spec.startup);
  if (!start.empty()) co_await channel->write(std::move(start));

  std::string id = new_uuid();
  auto term = std::make_shared<TermSession>();
  term->writer = channel;
  term->connection = std::move(connection);
  // Registered before the pump is spawned, because the pump removes the entry when it ends. In the
  // other order a channel that closes at once would leave an entry nobody removes.
  terminals().insert(id, term);
  spawn(term_reader(id, std::move(channel), std::move(term), std::move(out)));
  co_return OrderedJson(id);
}

Task<OrderedJson> term_write(Args& a) {
  std::string id = a.text("id");
  std::string data = a.text("data");
  auto term = find_terminal(id);
  if (!data.empty()) co_await term->writer->write(std::move(data));
  co_return OrderedJson(nullptr);
}

Task<OrderedJson> term_resize(Args& a) {
  std::string id = a.text("id");
  std::uint32_t cols = a.u32("cols");
  std::uint32_t rows = a.u32("rows");
  auto term = find_terminal(id);
  co_await term->writer->window_change(cols, rows);
  co_return OrderedJson(nullptr);
}

Task<OrderedJson> term_ack(Args& a) {
  std::string id = a.text("id");
  std::uint64_t bytes = a.u64("bytes");
  ack_terminal(id, bytes);
  co_return OrderedJson(nullptr);
}

Task<OrderedJson> term_close(Args& a) {
  std::string id = a.text("id");
  auto term = remove_terminal(id);
  // Null when the pump has ended or an earlier close came first; closing again is then no error.
  if (!term) co_return OrderedJson(nullptr);
  // A pump waiting for acknowledgements drains the channel until the server's CLOSE.
  term->closed = true;
  // closed is already set, so a pump that adds another batch after this zeroing does not wait on
  // it; the wake-up below frees one that is waiting now.
  term->unacked.exchange(0);
  term->wakeup.give();
  // Caught on its own, so that a failed EOF does not keep the close below from being tried.
  try {
    co_await term->writer->send_eof();
  } catch (const AppError&) {
  }
  try {
    co_await term->writer->close();
  } catch (const AppError&) {
  }
  co_return OrderedJson(nullptr);
}

}  // namespace

std::shared_ptr<TermSession> find_terminal(const std::string& id) {
  auto term = terminals().find(id);
  if (!term) fail("closed");
  return term;
}

void ack_terminal(const std::string& id, std::uint64_t bytes) {
  auto term = terminals().find(id);
  if (!term) return;
  std::uint64_t old = term->unacked.load();
  // Subtracts with a floor of 0, since the unsigned count would wrap. With 5000 outstanding, an
  // ack of 3000 leaves 2000 and one of 8000 leaves 0. If the pump adds bytes in between, the
  // exchange fails, reloads old and computes again.
  while (!term->unacked.compare_exchange_weak(old, old < bytes ? 0 : old - bytes)) {
  }
  term->wakeup.give();
}

std::size_t terminal_count() { return terminals().count(); }

std::shared_ptr<TermSession> remove_terminal(const std::string& id) { return terminals().remove(id); }

std::string terminal_start_text(std::string_view start_dir, std::string_view startup) {
  std::string text;
  // "/srv/my app" with the start-up "top" gives "cd '/srv/my app'", a newline, "top" and a
  // newline. The start-up text is not quoted, as the shell is to run it. With both empty the
  // result is empty and term_open writes nothing.
  if (!start_dir.empty()) text += "cd '" + escape_single_quotes(start_dir) + "'\n";
  if (!startup.empty()) {
    text += startup;
    text += '\n';
  }
  return text;
}

void register_term_commands(CommandTable& table) {
  table.add("term_open", term_open);
  table.add("term_write", term_write);
  table.add("term_resize", term_resize);
  table.add("term_ack", term_ack);
  table.add("term_close", term_close);
}

}  // namespace ob
