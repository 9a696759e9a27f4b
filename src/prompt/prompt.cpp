// The PROMPTS registry: one single-use reply slot per pending prompt, withdrawn by a guard.
#include "prompt/prompt.h"

#include "core/events.h"
#include "core/text.h"
#include "dispatch/dispatch.h"
#include "store/record_reader.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace ob {

namespace {

using Reply = OneShot<Answer>;

// Shared table that joins the two halves of a prompt: ask_prompt adds a slot under a fresh id and
// waits on it, answer_prompt fills the slot found under that id. Whoever erases the entry settles
// the prompt: answer_prompt when a reply comes, PromptGuard when the wait ends without one. Both
// do so under m, so only one of them gets it.
struct Registry {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Reply>> pending;
};

Registry& prompts() {
  static Registry r;
  return r;
}

std::atomic<std::int64_t> timeout_ms{110000};

// Withdraws the prompt when its asker stops waiting for any reason; only a prompt still pending is announced.
class PromptGuard {
 public:
  // Keeps its own id, since the destructor needs it for both the lookup and the event. Copying is
  // deleted because a copy's destructor would withdraw a prompt still being waited for.
  explicit PromptGuard(std::string id) : id_(std::move(id)) {}
  PromptGuard(const PromptGuard&) = delete;
  PromptGuard& operator=(const PromptGuard&) = delete;
  ~PromptGuard() {
    // Moved out of the map so that close() and emit_main run after the lock is released; m is not
    // recursive, so code reached from them could not take it again.
    std::shared_ptr<Reply> removed;
    {
      std::lock_guard lock(prompts().m);
      auto it = prompts().pending.find(id_);
      if (it != prompts().pending.end()) {
        removed = std::move(it->second);
        prompts().pending.erase(it);
      }
    }
    if (removed) {
      removed->close();
      emit_main("prompt-gone", id_);
    }
  }

 private:
  std::string id_;
};

OrderedJson previous_json(const std::optional<std::string>& previous) {
  return previous ? OrderedJson(*previous) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson prompt_payload(const std::string& id, const PromptRequest& request) {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  // The lambda is compiled once per alternative. The last branch takes whatever the others did not
  // name, so a new prompt type needs its own branch above it.
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HostKeyPrompt>) {
          j["kind"] = "hostKey";
          j["host"] = r.host;
          j["port"] = r.port;
          j["algorithm"] = r.algorithm;
          j["fingerprint"] = r.fingerprint;
          j["previous"] = previous_json(r.previous);
        } else if constexpr (std::is_same_v<T, CertificatePrompt>) {
          j["kind"] = "certificate";
          j["host"] = r.host;
          j["port"] = r.port;
          j["fingerprint"] = r.fingerprint;
          j["previous"] = previous_json(r.previous);
          j["reason"] = r.reason;
        } else if constexpr (std::is_same_v<T, SecretPrompt>) {
          j["kind"] = "secret";
          j["what"] = r.what;
          j["host"] = r.host;
          j["user"] = r.user;
          j["retry"] = r.retry;
          j["canRemember"] = r.can_remember;
        } else {
          j["kind"] = "interactive";
          j["host"] = r.host;
          j["user"] = r.user;
          j["title"] = r.title;
          j["text"] = r.text;
          OrderedJson fields = OrderedJson::array();
          for (const auto& f : r.fields) {
            OrderedJson field = OrderedJson::object();
            field["label"] = f.label;
            field["echo"] = f.echo;
            fields.push_back(std::move(field));
          }
          j["fields"] = std::move(fields);
        }
      },
      request);
  return j;
}

Answer answer_from_value(JsonCursor c) {
  // The order here must match the switch below, which works by index: 0 is "accept", 1 "values", 2
  // "remember".
  static constexpr std::array<std::string_view, 3> keys{"accept", "values", "remember"};
  Answer a;
  records::read_struct({c, false}, "Answer", keys, [&](std::size_t index, records::In in) {
    switch (index) {
      case 0: a.accept = in.c.as_bool(); break;
      case 1: a.values = records::read_list<std::string>(in, [](records::In v) { return v.c.as_string(); }); break;
      default: a.remember = in.c.as_bool(); break;
    }
  });
  return a;
}

Task<Answer> ask_prompt(PromptRequest request) {
  std::string id = new_uuid();
  auto reply = std::make_shared<Reply>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(prompts().m);
    // Registered before the event goes out: an answer arriving at once would otherwise find no
    // entry and be dropped.
    prompts().pending.emplace(id, reply);
  }
  emit_main("prompt", prompt_payload(id, request));
  std::optional<std::optional<Answer>> outcome;
  {
    // Lives only for the wait, so a prompt still pending is withdrawn before the result is judged,
    // and also when the wait ends by an exception.
    PromptGuard guard(id);
    auto waiting = reply->get();
    outcome = co_await with_timeout(std::move(waiting), std::chrono::milliseconds(timeout_ms.load()));
  }
  // Three things must hold: the outer optional is set, the inner one holds an answer, and that
  // answer accepts. Anything else falls through to "cancelled".
  if (outcome && *outcome && (*outcome)->accept) co_return std::move(**outcome);
  throw AppError::make("cancelled");
}

// Finding, filling and erasing happen under one lock, so a second answer with the same id finds
// nothing and returns.
void answer_prompt(const std::string& id, Answer answer) {
  std::lock_guard lock(prompts().m);
  auto it = prompts().pending.find(id);
  if (it == prompts().pending.end()) return;
  it->second->set(std::move(answer));
  prompts().pending.erase(it);
}

void set_prompt_timeout(std::chrono::milliseconds limit) { timeout_ms = limit.count(); }

std::vector<PromptField> interactive_fields(const std::vector<std::pair<std::string, bool>>& questions) {
  std::vector<PromptField> out;
  for (const auto& [text, echo] : questions) {
    // Trimming comes first, so "Password: " becomes "Password:" and then "Password", while "Code
    // :" keeps the space before its colon. A label of colons alone ends up empty.
    std::string label = trim_white_space(text);
    while (!label.empty() && label.back() == ':') label.pop_back();
    out.push_back({std::move(label), echo});
  }
  return out;
}

void register_prompt_commands(CommandTable& table) {
  table.add("prompt_answer", [](Args& a) -> Task<OrderedJson> {
    std::string id = a.text("id");
    // Parsed before the registry is touched: a malformed answer throws here and leaves the prompt
    // pending.
    Answer answer = a.record("answer", answer_from_value);
    answer_prompt(id, std::move(answer));
    co_return OrderedJson(nullptr);
  });
}

}  // namespace ob
