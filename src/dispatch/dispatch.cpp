// Command dispatch: name lookup, argument decoding with fixed refusal texts, one task per call.
#include "dispatch/dispatch.h"

#include <atomic>

namespace ob {

// Looks up a command by name and runs it as a detached task whose outcome reaches the page through
// the request's resolve or reject. dispatch moves the request into shared ownership, and
// run_command builds a Settlement and an Args on it. The body then asks Args for values by key,
// and the first such call parses the request body. A bad argument throws ArgRefusal out of the
// command body, and run_command turns that and other exceptions into rejections. The table stores
// both kinds of body in the text-producing form, so there is one way to run them.
Args::Args(std::string command, std::shared_ptr<fw::InvokeRequest> request)
    : command_(std::move(command)), request_(std::move(request)) {}

const OrderedJson* Args::find(std::string_view key) {
  // A bytes payload has no keys, so even the optional getters refuse here instead of answering
  // none.
  if (request_->raw_body)
    throw ArgRefusal("invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " + command_ +
                     " expected a value for key " + std::string(key) + " but the IPC call used a bytes payload");
  if (!parsed_) {
    // Set before parsing, so the body is parsed at most once even when that gives nothing.
    // payload_ is not replaced afterwards, which keeps the returned pointers valid as long as this
    // Args lives.
    parsed_ = true;
    payload_ = parse_lenient(request_->body);
  }
  // A body that is no object looks like one without the key: required getters refuse, optional
  // ones answer none.
  if (!payload_ || !payload_->is_object()) return nullptr;
  auto it = payload_->find(std::string(key));
  return it == payload_->end() ? nullptr : &*it;
}

const OrderedJson& Args::required(std::string_view key) {
  const OrderedJson* v = find(key);
  if (!v) refuse(key, "command " + command_ + " missing required key " + std::string(key));
  return *v;
}

void Args::refuse(std::string_view key, const std::string& reason) const {
  throw ArgRefusal("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

template <class T, class F>
T Args::decode(std::string_view key, const OrderedJson& v, F f) {
  try {
    return f(JsonCursor(v));
  } catch (const JsonError& e) {
    // refuse does not return, so no value is needed after the handler.
    refuse(key, e.message());
  }
}

std::string Args::text(std::string_view key) {
  return decode<std::string>(key, required(key), [](JsonCursor c) { return c.as_string(); });
}

std::optional<std::string> Args::opt_text(std::string_view key) {
  const OrderedJson* v = find(key);
  // A missing key and an explicit null both mean none; a value of the wrong type is still refused.
  if (!v || v->is_null()) return std::nullopt;
  return decode<std::string>(key, *v, [](JsonCursor c) { return c.as_string(); });
}

std::uint32_t Args::u32(std::string_view key) {
  return decode<std::uint32_t>(key, required(key), [](JsonCursor c) { return c.as_u32(); });
}

std::uint64_t Args::u64(std::string_view key) {
  return decode<std::uint64_t>(key, required(key), [](JsonCursor c) { return c.as_u64(); });
}

std::optional<std::uint64_t> Args::opt_u64(std::string_view key) {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return decode<std::uint64_t>(key, *v, [](JsonCursor c) { return c.as_u64(); });
}

std::optional<std::int64_t> Args::opt_i64(std::string_view key) {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return decode<std::int64_t>(key, *v, [](JsonCursor c) { return c.as_i64(); });
}

bool Args::boolean(std::string_view key) {
  return decode<bool>(key, required(key), [](JsonCursor c) { return c.as_bool(); });
}

std::vector<std::string> Args::texts(std::string_view key) {
  return decode<std::vector<std::string>>(key, required(key), [](JsonCursor c) {
    if (!c.value().is_array()) c.invalid_type("a sequence");
    std::vector<std::string> out;
    // A single element that is not a string refuses the whole list.
    for (const auto& item : c.value()) out.push_back(c.at(item).as_string());
    return out;
  });
}

std::optional<std::map<std::string, std::string>> Args::opt_string_map(std::string_view key) {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return decode<std::map<std::string, std::string>>(key, *v, [](JsonCursor c) {
    if (!c.value().is_object()) c.invalid_type("a map");
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : c.value().items()) out[k] = c.at(item).as_string();
    return out;
  });
}

std::optional<OrderedJson> Args::opt_json(std::string_view key) {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

std::shared_ptr<fw::ChannelSender> Args::channel(std::string_view key) {
  const OrderedJson& v = required(key);
  return decode<std::shared_ptr<fw::ChannelSender>>(key, v, [this](JsonCursor c) {
    std::shared_ptr<fw::ChannelSender> sender;
    // A value that is no string, a request without open_channel and an opener that yields null all
    // end in the same refusal below.
    if (c.value().is_string() && request_->open_channel) sender = request_->open_channel(c.value().get<std::string>());
    if (!sender) c.invalid_value("a channel reference");
    return sender;
  });
}

namespace {

// body is taken by value so that it lives in this coroutine's frame while its task is awaited;
// args belongs to run_command, which waits for this one.
Task<std::string> answer_text(CommandBody body, Args& args) {
  OrderedJson result = co_await body(args);
  // Like events: bytes that are not UTF-8 (a name from a server) become U+FFFD instead of failing the answer.
  co_return result.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

void CommandTable::add(std::string name, CommandBody body) {
  // Adding a name again replaces its earlier body, whichever of the two add functions set it.
  bodies_[std::move(name)] = [body = std::move(body)](Args& args) { return answer_text(body, args); };
}

void CommandTable::add_text(std::string name, TextCommandBody body) { bodies_[std::move(name)] = std::move(body); }

// The pointer leads into the map: adding other names leaves it valid, adding the same name changes
// what it points to.
const TextCommandBody* CommandTable::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

namespace {

// Settles the page's call exactly once, even if the task dies before answering.
class Settlement {
 public:
  explicit Settlement(std::shared_ptr<fw::InvokeRequest> r) : request_(std::move(r)) {}
  Settlement(const Settlement&) = delete;
  ~Settlement() {
    // Reached unsettled when the task is destroyed while suspended, where no handler in
    // run_command gets to run.
    if (!settled_.load()) reject_text("command " + request_->name + " ended without an answer");
  }
  void resolve(const std::string& json_text) {
    // exchange returns the earlier value, so just the first caller sees false and answers; later
    // ones do nothing.
    if (!settled_.exchange(true)) request_->resolve(json_text);
  }
  void reject(const std::string& json_text) {
    if (!settled_.exchange(true)) request_->reject(json_text);
  }
  void reject_text(const std::string& text) {
    // Dumping a Json string adds the quotes and escapes, because reject expects JSON text.
    reject(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
  }

 private:
  std::shared_ptr<fw::InvokeRequest> request_;
  std::atomic<bool> settled_{false};
};

Task<void> run_command(TextCommandBody body, std::shared_ptr<fw::InvokeRequest> request) {
  // Declared outside the try block so that it outlives the body and the handlers can still use it.
  Settlement settle(request);
  try {
    Args args(request->name, request);
    settle.resolve(co_await body(args));
  } catch (const ArgRefusal& refusal) {
    // ArgRefusal derives from std::exception, so its handler has to stand before that one, or the
    // page would get the "failed" wording.
    settle.reject_text(refusal.text);
  } catch (const AppError& error) {
    settle.reject(app_error_to_value(error).dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const JsonError& error) {
    // Only a JsonError thrown by the body's own work arrives here; those raised while decoding an
    // argument have already become ArgRefusal.
    settle.reject(app_error_to_value(map_json_error(error)).dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    settle.reject_text("command " + request->name + " failed: " + e.what());
  } catch (...) {
    settle.reject_text("command " + request->name + " failed");
  }
}

}  // namespace

bool dispatch(const CommandTable& table, fw::InvokeRequest request) {
  const TextCommandBody* body = table.find(request.name);
  if (!body) return false;
  auto shared = std::make_shared<fw::InvokeRequest>(std::move(request));
  // The body is copied into the task, so a running call does not depend on the table. Nobody
  // awaits a detached task; the Settlement carries its result.
  asio::co_spawn(runtime_executor(), run_command(*body, std::move(shared)), asio::detached);
  return true;
}

}  // namespace ob
