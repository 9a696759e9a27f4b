// The desktop framework: application builder, windows with a web view, plugins and the bridge to the page.
#pragma once

#include "framework/assets.h"
#include "framework/invoke.h"
#include "framework/permissions.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace fw {

class App;

// Everything the framework must know about the application, fixed at build time.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;  // directives joined by "; "
  const AssetTable* assets = nullptr;
  const PermissionTable* permissions = nullptr;
  // PNG images of the program's mark; every window that sets no icon of its own shows them.
  std::vector<std::string_view> window_icons;
  // Printed with ": " and the cause when the application cannot be built (exit status 101).
  std::string build_failure_text;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a page path of the asset table ("index.html") or an absolute URL
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  // Asked before every navigation of the window's view; false cancels it.
  std::function<bool(const std::string& uri)> allow_navigation;
  // false: an outside page in its own ephemeral web context, with neither the app scheme nor the bridge.
  bool bridge = true;
  bool centered = false;
  // Told of every request of the page to open another window (a link's target, window.open). The window itself
  // is never opened.
  std::function<void(const std::string& uri)> on_new_window;
  // A bridged window whose web process ends loads its page again; after three ends within a minute it stops and
  // shows these texts (the message and the button that tries once more) in the user's language.
  struct PageLostTexts {
    std::string message = "The window ended three times within a minute and is no longer reloaded.";
    std::string reload = "Reload";
  };
  std::function<PageLostTexts()> page_lost_texts;
};

struct Cookie {
  std::string name;
  std::string value;
};

// A window the framework owns; valid until it is destroyed. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual GtkWindow* gtk() const = 0;
  virtual WebKitWebView* view() const = 0;
  virtual void present() = 0;
  // Destroys the window at once; the page gets no say.
  virtual void close() = 0;
  // The URL the view shows now; empty before the first load.
  virtual std::string current_url() const { return {}; }
  // The cookies (HttpOnly ones too) that the view would send to the URL; done runs on the main thread with them,
  // or with an error text.
  virtual void cookies_for(const std::string& url,
                           std::function<void(std::vector<Cookie> cookies, std::string error)> done) {
    (void)url;
    done({}, "this window keeps no cookies");
  }
};

// A plugin serves the page's "plugin:<name>|<command>" calls and may follow windows and later starts.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual void init(App&) {}
  // Main thread. False when the plugin has no such command; otherwise it answers through the request.
  virtual bool handle(App&, Window& caller, std::string_view command, InvokeRequest& request) = 0;
  virtual void window_created(App&, Window&) {}
  virtual void window_closing(App&, Window&) {}
  virtual void second_instance(App&) {}
  virtual void exiting(App&) {}
};

class App {
 public:
  virtual ~App() = default;
  virtual const Context& context() const = 0;
  // Main thread: creates and shows a window; throws std::runtime_error when it cannot.
  virtual Window& create_window(const WindowConfig& config) = 0;
  virtual Window* window(std::string_view label) = 0;
  // Any thread: delivers a named event to the page of a bridged window that listens to it.
  virtual void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) = 0;
  // Main thread: ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;
  // Main thread: gives up the single-instance claim and starts the program anew; the caller exits afterwards. When
  // the new process cannot be started, the claim is taken back and the cause returned: this program keeps running.
  virtual std::optional<std::string> restart() = 0;
  virtual std::filesystem::path data_dir() const = 0;    // $XDG_DATA_HOME/<identifier>
  virtual std::filesystem::path config_dir() const = 0;  // $XDG_CONFIG_HOME/<identifier>
};

// The running application, for components that open windows or dialogs themselves (main thread);
// null before it is built and after its loop ended.
App* current_app();

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  // Runs once when the loop is ready, before any window; an exception ends the process.
  Builder& setup(std::function<void(App&)> step);
  // Web driver automation (tests only).
  Builder& automation(bool on);
  // Builds the application and runs its loop until the last window closes; returns the exit status.
  // A later start hands over to the running instance and answers 0.
  int run(Context context, int argc, char** argv);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler handler_;
  std::function<void(App&)> setup_;
  bool automation_ = false;
};

// A graphics card's render node; without one, GL is Mesa's software rasterizer.
bool has_render_node();

// With OB_START_LOG naming a file, each step of the start is appended to it as "<ms on the boot clock> <CPU ms of the
// process> <step>": the start benchmark lines them up with the page's own timeline.
void start_mark(std::string_view step);

}  // namespace fw
