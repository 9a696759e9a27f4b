// Inside the framework: the application object, its windows and the bridge state they share.
#pragma once

#include "framework/app.h"
#include "framework/channels.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace fw {

inline constexpr std::string_view kAppOrigin = "app://localhost/";

class AppImpl;

class WindowImpl final : public Window {
 public:
  WindowImpl(AppImpl& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  const std::string& label() const override { return config_.label; }
  GtkWindow* gtk() const override { return window_; }
  WebKitWebView* view() const override { return view_; }
  void present() override;
  void close() override;
  std::string current_url() const override;
  void cookies_for(const std::string& url,
                   std::function<void(std::vector<Cookie> cookies, std::string error)> done) override;
  ~WindowImpl() override;

  AppImpl& app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* own_context_ = nullptr;                               // an outside page's ephemeral context
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;  // event → subscription ids
  bool on_app_origin() const;
  // The web process ended: load the page again soon, unless it ended too often lately.
  void page_ended();
  void reload_page();
  void show_page_lost();
  std::deque<std::chrono::steady_clock::time_point> page_ends_;
};

// Desktop file drags over a bridged window go to its page (file_drop.cpp).
void install_file_drop(WindowImpl& window);

class AppImpl final : public App {
 public:
  AppImpl(Context context, std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler handler,
          std::function<void(App&)> setup, bool automation);
  ~AppImpl() override;

  const Context& context() const override { return context_; }
  Window& create_window(const WindowConfig& config) override;
  Window* window(std::string_view label) override;
  void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) override;
  void exit(int code) override;
  std::optional<std::string> restart() override;
  std::filesystem::path data_dir() const override;
  std::filesystem::path config_dir() const override;

  int run(int argc, char** argv);

  // The bridge (bridge.cpp).
  void install_bridge(WebKitWebContext* context);
  WebKitUserContentManager* bridge_content_manager();
  void call(WindowImpl& caller, InvokeRequest request);
  void serve_scheme(WebKitURISchemeRequest* request);
  void page_reset(WindowImpl& window);
  WindowImpl* window_of(WebKitWebView* view);
  bool core_command(WindowImpl& caller, std::string_view group, std::string_view command, InvokeRequest& request);
  // Main thread: hands every waiting event to its window's page, one script per window. The scheduled delivery
  // (`scheduled`) lets the next emit schedule again; an answer delivers early, so it never overtakes an event.
  void deliver_events(bool scheduled);

  Context context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler handler_;
  std::function<void(App&)> setup_;
  bool automation_;
  bool set_up_ = false;
  int exit_code_ = 0;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* bridge_ucm_ = nullptr;
  std::vector<std::unique_ptr<WindowImpl>> windows_;
  std::string invoke_key_;
  std::shared_ptr<ChannelRegistry> channels_ = std::make_shared<ChannelRegistry>();
  std::uint64_t next_listener_ = 1;
  struct PendingEvent {
    std::string label;
    std::string event;
    std::string payload_json;
  };
  std::mutex events_mutex_;
  std::vector<PendingEvent> events_;  // guarded by events_mutex_, as are the two below
  bool events_scheduled_ = false;
  std::chrono::steady_clock::time_point events_delivered_;
  std::vector<std::string> argv_;
  std::string exe_path_;
};

}  // namespace fw
