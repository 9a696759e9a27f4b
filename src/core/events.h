// The process-wide cells set by the setup step (data directory, application handle) and event emission.
#pragma once

#include "core/app_error.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ob {

// What the window layer offers the logic: delivery of named events to one window's page.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivery failures are the handle's to swallow.
  virtual void emit_to(std::string_view window_label, std::string_view event, const std::string& payload_json) = 0;
};

// Write-once cells: the first value stays; later stores are ignored.
void set_app_handle(std::shared_ptr<AppHandle> handle);
AppHandle* app_handle();  // null before the setup step
// Creates the directory (and parents, mode 0700) and stores it; throws the mapped I/O error.
void init_data_dir(const std::filesystem::path& path);
const std::filesystem::path* data_dir();  // null before the setup step

// Sends a named event to the window "main"; dropped before the setup step, never fails.
void emit_main(std::string_view event, const OrderedJson& payload);

}  // namespace ob
