// The compiled-in configuration: the grants for the page, the update feed and the framework context.
#include "config/app_config.h"

#include "config/app_identity.h"

#include <cstdlib>

namespace ob::config {

namespace {

// "plugin:<group>|<command>" for each granted command.
constexpr std::pair<std::string_view, std::string_view> granted[] = {
    {"app", "bundle_type"},
    {"app", "identifier"},
    {"app", "name"},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    {"app", "supports_multiple_windows"},
    {"app", "version"},
    {"app", "framework_version"},
    {"event", "emit"},
    {"event", "emit_to"},
    {"event", "listen"},
    {"event", "unlisten"},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "new"},
    {"image", "rgba"},
    {"image", "size"},
    {"menu", "append"},
    {"menu", "create_default"},
    {"menu", "get"},
    {"menu", "insert"},
    {"menu", "is_checked"},
    {"menu", "is_enabled"},
    {"menu", "items"},
    {"menu", "new"},
    {"menu", "popup"},
    {"menu", "prepend"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "set_accelerator"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"},
    {"menu", "set_enabled"},
    {"menu", "set_icon"},
    {"menu", "set_text"},
    {"menu", "text"},
    {"path", "basename"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "is_absolute"},
    {"path", "join"},
    {"path", "normalize"},
    {"path", "resolve"},
    {"path", "resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id"},
    {"tray", "new"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"webview", "get_all_webviews"},
    {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"window", "activity_name"},
    {"window", "available_monitors"},
    {"window", "current_monitor"},
    {"window", "cursor_position"},
    {"window", "get_all_windows"},
    {"window", "inner_position"},
    {"window", "inner_size"},
    {"window", "is_always_on_top"},
    {"window", "is_closable"},
    {"window", "is_decorated"},
    {"window", "is_enabled"},
    {"window", "is_focused"},
    {"window", "is_fullscreen"},
    {"window", "is_maximizable"},
    {"window", "is_maximized"},
    {"window", "is_minimizable"},
    {"window", "is_minimized"},
    {"window", "is_resizable"},
    {"window", "is_visible"},
    {"window", "monitor_from_point"},
    {"window", "outer_position"},
    {"window", "outer_size"},
    {"window", "primary_monitor"},
    {"window", "scale_factor"},
    {"window", "scene_identifier"},
    {"window", "theme"},
    {"window", "title"},
    {"window", "internal_toggle_maximize"},
    {"window", "close"},
    {"window", "destroy"},
    {"window", "set_title"},
    {"clipboard-manager", "read_text"},
    {"clipboard-manager", "write_text"},
    {"process", "restart"},
    {"updater", "check"},
    {"updater", "download"},
    {"updater", "download_and_install"},
    {"updater", "install"},
};
// Pins the size of the grant list: adding or dropping an entry stops the build until this number
// is changed with it, so the page's rights can't grow or shrink unnoticed. Swapping one command
// for another keeps the count and passes.
static_assert(std::size(granted) == 102);

// Turns the pairs into the lookup form, keyed by the full command name. A pair listed twice would
// not fail here: its key would get a second, equal grant.
fw::PermissionTable make_permissions() {
  fw::PermissionTable table;
  // The pair {"app", "version"} becomes the key "plugin:app|version", holding one grant for the
  // window "main". Windows with other labels get nothing from this table.
  for (const auto& [group, command] : granted)
    table.allowed["plugin:" + std::string(group) + "|" + std::string(command)].push_back(fw::Grant{{"main"}, true});
  return table;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference; build_context stores its address.
const fw::PermissionTable& permissions() {
  static const fw::PermissionTable table = make_permissions();
  return table;
}

// Each call builds a new value and reads the environment again, so a caller may change its copy
// without touching anyone else's.
UpdateFeed update_feed() {
  // Filled by position: endpoint, public key, install mode. All three are strings, so reordering
  // the struct's fields would still compile and mix them up.
  UpdateFeed feed{
      "https://releases.orbekhost.com/orbekhost-manager/releases/download/latest/latest.json",
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRERTdGQTYyOEM4ODFGNQpSV1QxZ2Nnb3BuL2VWR3Y5WTBobTlLYjB1MCt1bW95eVhMelNlNW5WdjNBNGJPVXlEc2l2S2ZiMwo=",
      "passive"};
  // A variable that is set but empty counts as unset. Only the address is replaced; the key and
  // the install mode stay as compiled in.
  if (const char* url = std::getenv("ORBEKHOST_UPDATE_URL"); url && *url) feed.endpoint = url;
  return feed;
}

// Texts are copied into the context, while the asset and permission tables are handed over as
// pointers and must outlive it.
fw::Context build_context() {
  fw::Context context;
  context.product_name = std::string(product_name);
  context.version = std::string(version);
  // Also the GTK application id and the name of the data and config folders, so a changed value
  // would start with empty folders and no longer find a running older instance.
  context.identifier = std::string(identifier);
  context.content_security_policy = std::string(content_security_policy);
  context.assets = &embedded_assets();
  context.window_icons = window_icons();
  context.permissions = &permissions();
  // Printed to the error output in front of the cause when start-up fails, for example when the
  // display can't be opened.
  context.build_failure_text = std::string(build_failure_text);
  return context;
}

}  // namespace ob::config
