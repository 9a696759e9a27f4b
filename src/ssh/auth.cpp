// Authentication: key file, application key or agent first, then the stored, provided and typed passwords.
#include "ssh/auth.h"

#include "keys/key_store.h"
#include "prompt/prompt.h"
#include "secrets/secrets.h"
#include "ssh/agent.h"
#include "ssh/engine.h"
#include "ssh/provider.h"

#include <utility>

namespace ob {

namespace {

using ssh::AuthResult;

// Counts only rounds put to the user: a stored or provided password tried beforehand does not use
// one up.
constexpr int max_prompted_attempts = 3;
constexpr int max_passphrase_prompts = 3;
constexpr int max_kbdint_replies = 10;

// Runs one exchange to its end. A given password answers the first round that asks a single hidden
// question; every other round with questions goes to the user.
Task<bool> auth_keyboard_interactive(ssh::Session& s, const ConnectSpec& spec, AuthFlags& flags,
                                     std::optional<std::string> password) {
  ssh::KbdintStep step = co_await s.auth_kbdint(spec.user, {}, true);
  // Ten rounds may be answered: the reply to the tenth answer is the eleventh step, which the loop
  // no longer examines and the last line checks for success alone.
  for (int replies = 1; replies <= max_kbdint_replies; ++replies) {
    if (step.result == AuthResult::success) co_return true;
    if (step.result != AuthResult::info) {
      co_await update_flags(s, flags);
      co_return false;
    }
    // A round without questions leaves this list empty and is still answered, since the server
    // waits for a response before it goes on.
    std::vector<std::string> answers;
    if (step.questions.size() == 1 && !step.questions[0].echo && password) {
      // Moving the string out leaves the optional engaged, so without the reset a second hidden
      // question, such as one for a code, would get a moved-from string instead of going to the
      // user.
      answers.push_back(std::move(*password));
      password.reset();  // sent at most once per exchange
    } else if (!step.questions.empty()) {
      std::vector<std::pair<std::string, bool>> questions;
      for (const auto& q : step.questions) questions.emplace_back(q.text, q.echo);
      InteractivePrompt prompt{spec.host, spec.user, step.name, step.instruction, interactive_fields(questions)};
      Answer answer = co_await ask_prompt(std::move(prompt));
      answers = std::move(answer.values);
      // The server expects one answer per question: two questions with one value typed send that
      // value and an empty string, and surplus values are dropped.
      answers.resize(step.questions.size());
    }
    step = co_await s.auth_kbdint(spec.user, std::move(answers), false);
  }
  // Past the last reply examined only an acceptance counts: the session is logged in then, whatever came before.
  co_return step.result == AuthResult::success;
}

// One password: through "password" while the server takes it, else once through keyboard-interactive.
Task<bool> auth_password(ssh::Session& s, const ConnectSpec& spec, std::string password, AuthFlags& flags) {
  if (flags.password_allowed) {
    // Passed as a copy, because the same password may still be needed for the keyboard-interactive
    // attempt below.
    AuthResult r = co_await s.auth_password(spec.user, password);
    if (r == AuthResult::success) co_return true;
    // Must come before the tests below: they need the methods the server lists after this refusal
    // or partial success, not the initial guess that both are allowed.
    co_await update_flags(s, flags);
    // Accepted as a first factor: the second is the server's to ask.
    if (r == AuthResult::partial && flags.kbd_allowed)
      co_return co_await auth_keyboard_interactive(s, spec, flags, std::nullopt);
  }
  // With both methods on offer, only the first refused password is repeated here. Once the server
  // no longer lists "password", each password takes this way.
  if (flags.kbd_allowed && (!flags.password_allowed || !flags.kbd_password_tried)) {
    flags.kbd_password_tried = true;
    co_return co_await auth_keyboard_interactive(s, spec, flags, std::move(password));
  }
  co_return false;
}

// Returns only when logged in and throws otherwise. password_sent is set before each password goes
// out, so the caller can still read it when the attempt ends in an exception.
Task<void> try_passwords(ssh::Session& s, const ConnectSpec& spec, AuthFlags& flags, bool& password_sent) {
  if (spec.account) {
    if (auto stored = co_await secret_get(*spec.account)) {
      password_sent = true;
      if (co_await auth_password(s, spec, std::move(*stored), flags)) co_return;
    }
  }
  if (spec.kvm_id) {
    if (auto provided = co_await kvm_credentials_password(*spec.kvm_id, spec.user)) {
      password_sent = true;
      if (co_await auth_password(s, spec, std::move(*provided), flags)) co_return;
    }
  }
  for (int attempt = 0;; ++attempt) {
    // Attempts 0, 1 and 2 run; the check at the top fails the login when the counter reaches 3.
    if (attempt == max_prompted_attempts) fail("auth_failed");
    if (!flags.password_allowed && !flags.kbd_allowed) fail("auth_failed");
    // Without the password method the server's own questions are shown instead of a password
    // prompt. Such an exchange uses up one attempt too.
    if (!flags.password_allowed) {
      if (co_await auth_keyboard_interactive(s, spec, flags, std::nullopt)) co_return;
      continue;
    }
    // password_sent is true here once an earlier password was refused; the last value tells
    // whether there is an account to save the password under.
    Answer answer =
        co_await ask_prompt(SecretPrompt{"password", spec.host, spec.user, password_sent, spec.account.has_value()});
    std::string password = answer.values.empty() ? std::string() : answer.values.front();
    password_sent = true;
    if (co_await auth_password(s, spec, password, flags)) {
      // Saved only after the server accepted it, so a mistyped password never replaces the stored
      // one.
      if (answer.remember && spec.account) co_await secret_set(*spec.account, std::move(password));
      co_return;
    }
  }
}

Task<void> auth_with_password(ssh::Session& s, const ConnectSpec& spec, AuthFlags& flags) {
  bool password_sent = false;
  try {
    co_await try_passwords(s, spec, flags, password_sent);
  } catch (const AppError& e) {
    // A server that drops the connection after a wrong password refused the login.
    if (e.code == "connection_lost" && password_sent) fail("auth_failed");
    throw;
  }
}

// The decoded key, or none when the passphrase was wrong; other failures are thrown.
Task<std::optional<keys::PrivateKey>> decode_with(std::string text, std::string passphrase) {
  try {
    co_return co_await run_blocking([text = std::move(text), passphrase = std::move(passphrase)] {
      return keys::decode_private_key(text, passphrase);
    });
  } catch (const AppError& e) {
    // An empty answer to an encrypted key counts as a wrong passphrase.
    if (e.code != "passphrase_wrong" && e.code != "passphrase_required") throw;
  }
  co_return std::nullopt;
}

// Tries the key without a passphrase first, then with the stored one, then with up to three typed
// ones. The text is copied into the first attempt because the later ones decode it again.
Task<keys::PrivateKey> load_key_file(std::string path, const ConnectSpec& spec) {
  std::string text = co_await read_key_file(path);
  try {
    co_return co_await run_blocking([text] { return keys::decode_private_key(text, std::nullopt); });
  } catch (const AppError& e) {
    if (e.code != "passphrase_required") throw;
  }
  // The account is the path as given, so one file reached by two different paths has two stored
  // passphrases.
  std::string account = "passphrase:" + path;
  bool retry = false;
  if (auto stored = co_await secret_get(account)) {
    if (auto key = co_await decode_with(text, std::move(*stored))) co_return std::move(*key);
    // The stored passphrase did not fit, so the first prompt already counts as a retry. The stored
    // entry stays until a working one is remembered over it.
    retry = true;
  }
  for (int i = 0; i < max_passphrase_prompts; ++i) {
    Answer answer = co_await ask_prompt(SecretPrompt{"passphrase", path, spec.user, retry, true});
    std::string passphrase = answer.values.empty() ? std::string() : answer.values.front();
    if (auto key = co_await decode_with(text, passphrase)) {
      if (answer.remember) co_await secret_set(account, std::move(passphrase));
      co_return std::move(*key);
    }
    retry = true;
  }
  fail("passphrase_wrong");
}

// Decoded without a passphrase and without any prompt: if the stored text is encrypted, the
// decoding error ends the login.
Task<keys::PrivateKey> load_app_key(std::string id) {
  auto text = co_await secret_get("key:" + id);
  if (!text) fail("key_missing");
  co_return co_await run_blocking([text = std::move(*text)] { return keys::decode_private_key(text, std::nullopt); });
}

// RSA keys sign with the best SHA-2 hash the server announced in "server-sig-algs" (libssh picks it), else
// with "ssh-rsa".
Task<bool> auth_publickey(ssh::Session& s, const ConnectSpec& spec, keys::PrivateKey key, AuthFlags& flags) {
  AuthResult r = co_await s.auth_publickey(spec.user, std::move(key));
  if (r == AuthResult::success) co_return true;
  // A partial success lands here as well: it returns false, and the refreshed flags let
  // authenticate() go on to a password as the second factor.
  co_await update_flags(s, flags);
  co_return false;
}

}  // namespace

// Reads the list libssh kept from the server's last refusal, so it is meaningful only after an
// attempt. kbd_password_tried stays untouched, because it records what this login has done.
Task<void> update_flags(ssh::Session& session, AuthFlags& flags) {
  ssh::Engine* e = &session.engine();
  int methods = co_await session.auth_request<int>(
      [e]() -> std::optional<int> { return ssh_userauth_list(e->session(), nullptr); });
  flags.password_allowed = (methods & SSH_AUTH_METHOD_PASSWORD) != 0;
  flags.kbd_allowed = (methods & SSH_AUTH_METHOD_INTERACTIVE) != 0;
}

Task<void> authenticate(ssh::Session& session, const ConnectSpec& spec) {
  AuthFlags flags;
  bool accepted = false;
  switch (spec.auth.type) {
    case Auth::Type::password: co_await auth_with_password(session, spec, flags); co_return;
    case Auth::Type::keyFile: {
      keys::PrivateKey key = co_await load_key_file(spec.auth.path, spec);
      accepted = co_await auth_publickey(session, spec, std::move(key), flags);
      break;
    }
    case Auth::Type::appKey: {
      keys::PrivateKey key = co_await load_app_key(spec.auth.id);
      accepted = co_await auth_publickey(session, spec, std::move(key), flags);
      break;
    }
    case Auth::Type::agent: accepted = co_await auth_agent(session, spec, flags); break;
  }
  if (accepted) co_return;
  // Passwords follow a refused key only when the spec has a password account and the server still
  // lists a usable method; a kvm_id alone is not enough. A server that lists only "publickey" ends
  // here.
  if (!spec.account || !(flags.password_allowed || flags.kbd_allowed)) fail("key_rejected");
  co_await auth_with_password(session, spec, flags);
}

}  // namespace ob
