// Reveal through the desktop's FileManager1 D-Bus service and links through the default URI handlers.
#include "commands/opener.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace ob {

namespace {

// Takes ownership of the error: its message is copied into a string before the free, because the
// exception has to outlive the GError. A null error still throws, with the fallback text.
[[noreturn]] void throw_gerror(GError* error) {
  std::string text = error ? error->message : "the desktop refused the request";
  if (error) g_error_free(error);
  throw std::runtime_error(text);
}

std::string uri_of(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out(uri);
  g_free(uri);
  g_object_unref(file);
  return out;
}

// On false, the caller owns the error left in *error. The call waits at most 5000 ms for a reply,
// so a file manager that hangs cannot block the reveal for good.
bool show_items(const std::string& uri, GError** error) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!bus) return false;
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

class DesktopOpener : public Opener {
 public:
  void reveal(const std::string& path) override {
    struct stat st {};
    // Checked first so that a missing path fails with the system's text instead of falling through
    // to opening its parent folder.
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + path);
    GError* error = nullptr;
    if (show_items(uri_of(path), &error)) return;
    g_clear_error(&error);
    // Without a file manager that selects items, open the containing folder.
    GFile* file = g_file_new_for_path(path.c_str());
    GFile* parent = g_file_get_parent(file);
    char* uri = g_file_get_uri(parent ? parent : file);
    std::string folder(uri);
    g_free(uri);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    open_url(folder);
  }

  void open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) throw_gerror(error);
  }
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

}  // namespace ob
