// The command table and the dispatcher that decodes arguments and runs each call as a task.
#pragma once

#include "core/json.h"
#include "core/runtime.h"
#include "framework/invoke.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

// A refusal before the body ran: travels to the page as a plain JSON string.
struct ArgRefusal : std::exception {
  std::string text;
  explicit ArgRefusal(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// Decodes the named arguments of one call; every getter refuses with the "invalid args" text.
class Args {
 public:
  Args(std::string command, std::shared_ptr<fw::InvokeRequest> request);

  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::optional<std::uint64_t> opt_u64(std::string_view key);
  std::optional<std::int64_t> opt_i64(std::string_view key);
  bool boolean(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::optional<std::map<std::string, std::string>> opt_string_map(std::string_view key);
  std::optional<OrderedJson> opt_json(std::string_view key);
  std::shared_ptr<fw::ChannelSender> channel(std::string_view key);

  // A record by its reader, which takes a JsonCursor and throws JsonError with its message.
  template <class Reader>
  auto record(std::string_view key, Reader reader) -> decltype(reader(std::declval<JsonCursor>())) {
    const OrderedJson& v = required(key);
    try {
      return reader(JsonCursor(v));
    } catch (const JsonError& e) {
      refuse(key, e.message());
    }
  }

  const fw::InvokeRequest& request() const { return *request_; }
  const std::string& command() const { return command_; }

 private:
  const OrderedJson* find(std::string_view key);
  const OrderedJson& required(std::string_view key);
  template <class T, class F>
  T decode(std::string_view key, const OrderedJson& v, F f);
  [[noreturn]] void refuse(std::string_view key, const std::string& reason) const;

  std::string command_;
  std::shared_ptr<fw::InvokeRequest> request_;
  std::optional<OrderedJson> payload_;
  bool parsed_ = false;
};

using CommandBody = std::function<Task<OrderedJson>(Args&)>;
// A command that writes its answer's JSON text itself: a large answer skips being built as JSON values.
using TextCommandBody = std::function<Task<std::string>(Args&)>;

class CommandTable {
 public:
  void add(std::string name, CommandBody body);
  void add_text(std::string name, TextCommandBody body);
  const TextCommandBody* find(std::string_view name) const;

 private:
  std::map<std::string, TextCommandBody, std::less<>> bodies_;
};

// Starts the call as a task on the run time and answers true, or answers false for an unknown name.
bool dispatch(const CommandTable& table, fw::InvokeRequest request);

}  // namespace ob
