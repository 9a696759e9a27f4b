// Start-up of the program: the framework with its plugins, the setup step and the main window.
#pragma once

#include "dispatch/dispatch.h"

#include <functional>
#include <string>

namespace ob {

// Every component's commands; start-up calls it once.
void register_all_commands(CommandTable& table);

// True exactly for the app origin "app://localhost/".
bool allow_navigation(const std::string& uri);

struct UpdaterSettings;

// The process entry's work; extra_commands adds test-only commands to the table and adjust_updater changes the
// updater's settings (both for the test build only). Returns the exit status.
int run(int argc, char** argv, const std::function<void(CommandTable&)>& extra_commands = {},
        const std::function<void(UpdaterSettings&)>& adjust_updater = {});

}  // namespace ob
