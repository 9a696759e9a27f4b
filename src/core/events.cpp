// Write-once process cells and emit_main.
#include "core/events.h"

#include "core/error_map.h"
#include "core/json.h"

#include <atomic>
#include <sys/stat.h>
#include <system_error>

namespace ob {

namespace {

// Values are leaked on purpose: readers take them without a lock for the rest of the process.
std::atomic<std::shared_ptr<AppHandle>*> handle_cell{nullptr};
std::atomic<std::filesystem::path*> data_dir_cell{nullptr};

template <class T>
void store_once(std::atomic<T*>& cell, T* value) {
  T* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, value)) delete value;
}

}  // namespace

void set_app_handle(std::shared_ptr<AppHandle> handle) {
  store_once(handle_cell, new std::shared_ptr<AppHandle>(std::move(handle)));
}

AppHandle* app_handle() {
  auto* cell = handle_cell.load();
  return cell ? cell->get() : nullptr;
}

void init_data_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw map_errno(ec.value());
  if (!std::filesystem::is_directory(path, ec)) throw map_errno(ec ? ec.value() : ENOTDIR);
  ::chmod(path.c_str(), 0700);
  store_once(data_dir_cell, new std::filesystem::path(path));
}

const std::filesystem::path* data_dir() { return data_dir_cell.load(); }

void emit_main(std::string_view event, const OrderedJson& payload) {
  AppHandle* handle = app_handle();
  if (!handle) return;
  try {
    handle->emit_to("main", event, to_json_text(payload));
  } catch (...) {
    // An event that cannot be delivered is dropped; the caller learns nothing of it.
  }
}

}  // namespace ob
