// Start-up: the context thread, the framework with its plugins, the setup step and the window "main".
#include "lib/startup.h"

#include "config/app_config.h"
#include "config/app_identity.h"
#include "core/events.h"
#include "framework/plugins.h"
#include "store/store.h"
#include "updater/updater_plugin.h"

#include <glib.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ob {

namespace {

// The process's table, filled once at start-up by each component's registration.
CommandTable& command_table() {
  static CommandTable table;
  return table;
}

bool invoke_handler(fw::InvokeRequest request) {
  static bool first = true;
  if (std::exchange(first, false)) {
    fw::start_mark("first command (" + request.name + ")");
    request.resolve = [resolve = std::move(request.resolve)](const std::string& answer) {
      fw::start_mark("its answer");
      resolve(answer);
    };
  }
  return dispatch(command_table(), std::move(request));
}

// The logic's way to the windows: events go to the window "main" only.
class FrameworkHandle final : public AppHandle {
 public:
  explicit FrameworkHandle(fw::App& app) : app_(app) {}
  void emit_to(std::string_view window_label, std::string_view event, const std::string& payload_json) override {
    if (window_label != "main") return;
    app_.emit_to(window_label, event, payload_json);
  }

 private:
  fw::App& app_;
};

void on_second_instance(fw::App& app) {
  if (fw::Window* main = app.window("main")) main->present();
}

// The language the page would pick: the setting, else the desktop's.
bool speaks_german() {
  std::string language = "system";
  try {
    language = load_settings().language;
  } catch (...) {
  }
  if (language != "system") return language == "de";
  const char* const* names = g_get_language_names();
  return names && names[0] && std::string_view(names[0]).starts_with("de");
}

fw::WindowConfig::PageLostTexts page_lost_texts() {
  if (speaks_german())
    return {
        "Das Fenster ist innerhalb einer Minute dreimal abgestürzt und wird nicht mehr neu geladen. "
        "Laufende Übertragungen gehen weiter.",
        "Neu laden"};
  return {"The window crashed three times within a minute and is no longer reloaded. Running transfers go on.",
          "Reload"};
}

void setup_app(fw::App& app) {
  fw::start_mark("set-up step");
  try {
    init_data_dir(app.data_dir());
  } catch (const AppError& e) {
    throw std::runtime_error(e.message.value_or(e.code));
  }
  set_app_handle(std::make_shared<FrameworkHandle>(app));
  fw::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(config::product_name);
  main.width = 1320;
  main.height = 860;
  main.min_width = 940;
  main.min_height = 620;
  main.allow_navigation = allow_navigation;
  main.page_lost_texts = page_lost_texts;
  app.create_window(main);
  fw::start_mark("window shown");
}

// The configuration is built on a thread of its own with an 8 MiB stack.
std::optional<fw::Context> build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  struct Slot {
    std::optional<fw::Context> context;
  } slot;
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        try {
          static_cast<Slot*>(p)->context = config::build_context();
        } catch (...) {
        }
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(slot.context);
}

}  // namespace

bool allow_navigation(const std::string& uri) {
  auto colon = uri.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string rest = uri.substr(colon + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  return scheme == "app" && host == "localhost";
}

UpdaterSettings updater_settings() {
  config::UpdateFeed feed = config::update_feed();
  UpdaterSettings settings;
  settings.endpoint = feed.endpoint;
  settings.public_key = feed.pubkey;
  settings.current_version = std::string(config::version);
  settings.platform_keys = platform_keys();
  std::error_code ec;
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return settings;
}

int run(int argc, char** argv, const std::function<void(CommandTable&)>& extra_commands,
        const std::function<void(UpdaterSettings&)>& adjust_updater) {
  fw::start_mark("entered");
  OPENSSL_init_ssl(0, nullptr);
  // Without a graphics card the window's GL is Mesa's software rasterizer, whose worker threads (one per core) spent
  // several times the CPU of one thread on the window's small updates, and slowed the copies they showed. The web
  // processes inherit this; a user's own setting stays.
  ::setenv("LP_NUM_THREADS", "1", 0);
  // WebKit's GPU painting threads each keep a GL context of their own, with its own compiled shaders, glyph atlases
  // and texture cache: with the software rasterizer each held about 35 MiB of the web process, compiled the same
  // shaders again at start, and now and then crashed the rasterizer while a copy updated the window. Without a
  // graphics card the page is painted on the one context of its main thread.
  if (!fw::has_render_node()) ::setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", 0);
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  // Plugins initialise in this order. File dialogs and the opener serve the shell's own commands
  // (commands/shell_commands.h); the page reaches no plugin command of theirs.
  UpdaterSettings updates = updater_settings();
  if (adjust_updater) adjust_updater(updates);
  fw::Builder builder;
  builder.plugin(fw::single_instance_plugin(on_second_instance))
      .plugin(updater_plugin(std::move(updates)))
      .plugin(fw::process_plugin())
      .plugin(fw::clipboard_plugin())
      .plugin(fw::window_state_plugin({"login"}));
  register_all_commands(command_table());
  if (extra_commands) extra_commands(command_table());
  builder.invoke_handler(invoke_handler).setup(setup_app).automation(automation);
  set_main_poster(fw::run_on_main);

  std::optional<fw::Context> context = build_context_on_thread();
  if (!context) {
    std::fputs("creating the application context failed\n", stderr);
    return 101;
  }
  fw::start_mark("context built");
  int status = builder.run(std::move(*context), argc, argv);
  set_main_poster({});
  stop_runtime();
  return status;
}

}  // namespace ob
