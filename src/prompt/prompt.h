// Questions put to the user through the window ("prompt" / "prompt-gone" events) and the answers coming back.
#pragma once

#include "core/json.h"
#include "core/runtime.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ob {

class CommandTable;

struct PromptField {
  std::string label;
  bool echo = false;
};

struct HostKeyPrompt {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  std::optional<std::string> previous;
};

struct CertificatePrompt {
  std::string host;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> previous;
  std::string reason;
};

struct SecretPrompt {
  std::string what;  // "password" or "passphrase"
  std::string host;  // the host, or the key file's path for a passphrase
  std::string user;
  bool retry = false;
  bool can_remember = false;
};

struct InteractivePrompt {
  std::string host;
  std::string user;
  std::string title;
  std::string text;
  std::vector<PromptField> fields;
};

using PromptRequest = std::variant<HostKeyPrompt, CertificatePrompt, SecretPrompt, InteractivePrompt>;

struct Answer {
  bool accept = false;
  std::vector<std::string> values;
  bool remember = false;
};

// The "prompt" event payload: "id", "kind", then the variant's fields.
OrderedJson prompt_payload(const std::string& id, const PromptRequest& request);
// Keyed or positional (at most three elements) form; throws JsonError with the reader's message.
Answer answer_from_value(JsonCursor c);

// Puts the question and waits for a confirming answer; anything else (refusal, time-out, abandonment) is
// AppError "cancelled". A withdrawn prompt is announced with "prompt-gone" before this returns.
Task<Answer> ask_prompt(PromptRequest request);
// Delivers an answer to a pending prompt; an id that is not pending is ignored.
void answer_prompt(const std::string& id, Answer answer);

// 110 s; tests shorten it.
void set_prompt_timeout(std::chrono::milliseconds limit);

// Labels: white space trimmed at both ends, then every trailing ":" removed.
std::vector<PromptField> interactive_fields(const std::vector<std::pair<std::string, bool>>& questions);

// "prompt_answer".
void register_prompt_commands(CommandTable& table);

}  // namespace ob
