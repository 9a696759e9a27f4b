// The shell's own commands: file dialogs, reveal, external links, boot and busy.
#pragma once

#include "commands/dialogs.h"
#include "commands/opener.h"
#include "dispatch/dispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ob {

// The registries "boot" and "busy" report on; a component that owns one installs its reader at start-up.
// Until then its count is zero, because nothing of that kind can be running.
struct RunningWork {
  std::function<std::map<std::string, std::uint16_t>()> running_tunnels;
  std::function<std::size_t()> terminal_count;
  std::function<std::size_t()> active_transfer_count;
};
void set_running_work(RunningWork work);
// Each owner installs its own reader without touching the others'.
void set_running_tunnels(std::function<std::map<std::string, std::uint16_t>()> reader);
void set_terminal_count(std::function<std::size_t()> reader);
void set_active_transfer_count(std::function<std::size_t()> reader);

struct ShellServices {
  std::shared_ptr<FileDialogs> dialogs;
  std::shared_ptr<Opener> opener;
};

// "pick_folder", "pick_file", "pick_files", "pick_save", "reveal", "open_external", "boot", "busy".
void register_shell_commands(CommandTable& table, ShellServices services);

// The prefix rule of "open_external": https://, http:// and mailto:, byte for byte.
bool external_link_allowed(std::string_view url);

}  // namespace ob
