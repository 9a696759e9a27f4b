// libssh reports errors as text on the session; the kinds are recognised here once.
#include "ssh/libssh_error.h"

#include <string>

namespace ob::ssh {

namespace {

// The text is matched first and the connection state second, so a failed negotiation or a time-out
// keeps its own kind even when the session has closed as well; an error that fits no branch keeps
// the kind SshError starts with.
bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

SshError classify_libssh_error(ssh_session session, bool channel_open) {
  SshError e;
  const char* raw = ssh_get_error(session);
  e.text = raw && *raw ? raw : "SSH session failed";
  int status = ssh_get_status(session);
  // "imeout" lacks its first letter so that it matches both "Timeout" and "timeout".
  if (has(e.text, "no match for method") || has(e.text, "no common algorithm"))
    e.kind = SshError::Kind::no_common_algo;
  else if (has(e.text, "imeout") || has(e.text, "timed out")) e.kind = SshError::Kind::timed_out;
  else if (channel_open && !(status & (SSH_CLOSED | SSH_CLOSED_ERROR)) && ssh_is_connected(session))
    e.kind = SshError::Kind::channel_refused;
  else if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) || has(e.text, "disconnect") || has(e.text, "closed") ||
           has(e.text, "Disconnect") || has(e.text, "Socket error"))
    e.kind = SshError::Kind::disconnected;
  return e;
}

}  // namespace ob::ssh
