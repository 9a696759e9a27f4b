// The framework's plugins that an application registers itself, in the order it chooses.
#pragma once

#include "framework/app.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fw {

// Runs on the main thread each time a later start of the program hands over to this one.
std::unique_ptr<Plugin> single_instance_plugin(std::function<void(App&)> on_second_instance);
// "restart" and "exit" for the page.
std::unique_ptr<Plugin> process_plugin();
// "read_text" and "write_text" on the system clipboard.
std::unique_ptr<Plugin> clipboard_plugin();
// Saves size, position and maximized state of every window not denied, and restores them on creation.
std::unique_ptr<Plugin> window_state_plugin(std::vector<std::string> denied_labels);

// Hands a function to the main thread (GLib default context); safe from any thread.
void run_on_main(std::function<void()> f);

}  // namespace fw
