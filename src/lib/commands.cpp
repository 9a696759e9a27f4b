// The one place where each component's commands join the table.
#include "lib/startup.h"

#include "api/commands.h"
#include "commands/shell_commands.h"
#include "fs/sessions.h"
#include "fs/sftp/remote_open.h"
#include "keys/key_store.h"
#include "login/login.h"
#include "monitor/monitor.h"
#include "prompt/prompt.h"
#include "socket/openers.h"
#include "socket/sockets.h"
#include "ssh/exec.h"
#include "store/store_commands.h"
#include "term/terminals.h"
#include "transfer/transfer.h"
#include "trust/trust.h"
#include "tunnel/tunnel.h"

namespace ob {

// Fills the given command table: each component's registration function adds its own commands to
// it. The shell commands and the login commands share one opener, so pages from both leave the
// program through the same object. install_remote_opener gets no table and takes its turn between
// the registrations. At the end the terminal, tunnel and transfer registries are connected to the
// setters whose values two commands report.
void register_all_commands(CommandTable& table) {
  std::shared_ptr<Opener> opener = make_desktop_opener();
  register_shell_commands(table, {make_native_file_dialogs(), opener});
  register_store_commands(table);
  register_api_commands(table);
  register_login_commands(table, make_framework_login_windows(), opener);
  register_socket_commands(table);
  register_console_commands(table);
  register_fs_commands(table);
  install_remote_opener();
  register_prompt_commands(table);
  register_trust_commands(table);
  register_key_commands(table);
  register_ssh_commands(table);
  register_term_commands(table);
  register_monitor_commands(table);
  register_tunnel_commands(table);
  register_transfer_commands(table);
  // "boot" and "busy" report on these registries.
  set_terminal_count(terminal_count);
  set_running_tunnels(running_tunnels);
  set_active_transfer_count(active_transfer_count);
}

}  // namespace ob
