// The application: GtkApplication for the loop and single instance, windows with their web views.
#include "framework/app_impl.h"

#include "framework/memory.h"
#include "framework/plugins.h"

#include <openssl/rand.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fw {

namespace {

std::string random_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for the invoke key");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) (out += hex[b >> 4]) += hex[b & 15];
  return out;
}

std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / fallback;
}

App* running = nullptr;

// Unreadable images are left out; without any, windows keep the desktop's default icon.
void set_default_icons(const std::vector<std::string_view>& pngs) {
  GList* icons = nullptr;
  for (std::string_view png : pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
      icons = g_list_append(icons, g_object_ref(image));
    g_object_unref(loader);
  }
  if (!icons) return;
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

App* current_app() { return running; }

void start_mark(std::string_view step) {
  static const char* const path = std::getenv("OB_START_LOG");
  if (!path || !*path) return;
  auto ms = [](clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  if (std::FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%.1f %.1f %.*s\n", ms(CLOCK_BOOTTIME), ms(CLOCK_PROCESS_CPUTIME_ID),
                 static_cast<int>(step.size()), step.data());
    std::fclose(log);
  }
}

void run_on_main(std::function<void()> f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

WindowImpl::~WindowImpl() {
  // Later, once the destroyed view has let go of it.
  if (own_context_) run_on_main([context = own_context_] { g_object_unref(context); });
}

std::string WindowImpl::current_url() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

void WindowImpl::cookies_for(const std::string& url,
                             std::function<void(std::vector<Cookie> cookies, std::string error)> done) {
  if (!view_) return done({}, "the window is gone");
  // The cookie manager does not keep its data manager alive, yet its last unref (by the read's task, after done
  // ran) reaches into it: a window closed while the read runs would free the data manager first. The read holds it
  // until the next idle turn, when the task is gone.
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view_);
  g_object_ref(data);
  struct Read {
    std::function<void(std::vector<Cookie>, std::string)> done;
    WebKitWebsiteDataManager* data;
  };
  webkit_cookie_manager_get_cookies(
      webkit_website_data_manager_get_cookie_manager(data), url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Read> read(static_cast<Read*>(p));
        GError* error = nullptr;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        std::vector<Cookie> cookies;
        for (GList* item = list; item; item = item->next) {
          auto* cookie = static_cast<SoupCookie*>(item->data);
          cookies.push_back({soup_cookie_get_name(cookie), soup_cookie_get_value(cookie)});
          soup_cookie_free(cookie);
        }
        g_list_free(list);
        std::string text = error ? error->message : "";
        if (error) g_error_free(error);
        run_on_main([data = read->data] { g_object_unref(data); });
        read->done(std::move(cookies), std::move(text));
      },
      new Read{std::move(done), data});
}

void WindowImpl::present() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

bool has_render_node() {
  // Looked up once: start-up and every window ask, and the answer does not change while the app runs.
  static const bool found = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
      if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
  }();
  return found;
}

void WindowImpl::close() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

namespace {

constexpr auto kPageEndWindow = std::chrono::minutes(1);
constexpr std::size_t kPageEndsTolerated = 3;
// Long enough for the ended process to be reaped, short enough to be back within a second.
constexpr guint kReloadDelayMs = 200;

}  // namespace

void WindowImpl::page_ended() {
  auto now = std::chrono::steady_clock::now();
  while (!page_ends_.empty() && now - page_ends_.front() > kPageEndWindow) page_ends_.pop_front();
  page_ends_.push_back(now);
  if (page_ends_.size() >= kPageEndsTolerated) return show_page_lost();
  // By label: the window may be gone when the timer fires.
  struct Target {
    AppImpl* app;
    std::string label;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kReloadDelayMs,
      [](gpointer p) -> gboolean {
        auto* target = static_cast<Target*>(p);
        if (auto* w = static_cast<WindowImpl*>(target->app->window(target->label))) w->reload_page();
        return G_SOURCE_REMOVE;
      },
      new Target{&app_, config_.label}, [](gpointer p) { delete static_cast<Target*>(p); });
}

// The page learns from the address that it comes back after an end, so it re-attaches and says so.
void WindowImpl::reload_page() {
  if (!view_) return;
  std::string uri = std::string(kAppOrigin) + config_.url.substr(0, config_.url.find_first_of("?#")) + "?restored=1";
  webkit_web_view_load_uri(view_, uri.c_str());
}

void WindowImpl::show_page_lost() {
  if (!window_) return;
  WindowConfig::PageLostTexts texts = config_.page_lost_texts ? config_.page_lost_texts()
                                                              : WindowConfig::PageLostTexts{};
  GtkWidget* dialog = gtk_message_dialog_new(window_,
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", texts.message.c_str());
  // Titled like its window, so that desktops (and tests) tell whose it is; Enter reloads.
  gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(window_));
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.reload.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* self = static_cast<WindowImpl*>(p);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (response != GTK_RESPONSE_ACCEPT) return;
                     self->page_ends_.clear();
                     self->reload_page();
                   }),
                   this);
  gtk_widget_show_all(dialog);
}

bool WindowImpl::on_app_origin() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && std::string_view(uri).substr(0, kAppOrigin.size()) == kAppOrigin;
}

AppImpl::AppImpl(Context context, std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler handler,
                 std::function<void(App&)> setup, bool automation)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      handler_(std::move(handler)),
      setup_(std::move(setup)),
      automation_(automation),
      invoke_key_(random_key()) {}

AppImpl::~AppImpl() {
  if (bridge_ucm_) g_object_unref(bridge_ucm_);
  if (web_context_) g_object_unref(web_context_);
  if (gtk_app_) g_object_unref(gtk_app_);
}

std::filesystem::path AppImpl::data_dir() const {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / context_.identifier;
}

std::filesystem::path AppImpl::config_dir() const {
  return xdg_dir("XDG_CONFIG_HOME", ".config") / context_.identifier;
}

Window* AppImpl::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

WindowImpl* AppImpl::window_of(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view_ == view) return w.get();
  return nullptr;
}

Window& AppImpl::create_window(const WindowConfig& config) {
  if (window(config.label)) throw std::runtime_error("a window labelled \"" + config.label + "\" exists already");
  auto owned = std::make_unique<WindowImpl>(*this, config);
  WindowImpl& w = *owned;

  WebKitWebContext* context = web_context_;
  WebKitUserContentManager* ucm = nullptr;
  if (config.bridge) {
    ucm = bridge_content_manager();
  } else {
    // Its own context: nothing an earlier outside page stored (cookies above all) is seen by the next one.
    w.own_context_ = webkit_web_context_new_ephemeral();
    context = w.own_context_;
    ucm = webkit_user_content_manager_new();
  }
  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, automation_);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Composited without a graphics card (a user's WEBKIT_DISABLE_DMABUF_RENDERER=0), Mesa's software rasterizer
  // composited the whole window for each frame, whatever little changed: composited from the damaged regions alone, it
  // spent half the CPU (the window's processes a quarter less) while a copy of small files updated the window.
  if (!has_render_node()) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::strcmp(webkit_feature_get_identifier(feature), "UseDamagingInformationForCompositing") == 0)
        webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
  }
  w.view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         automation_ && config.bridge, nullptr));
  g_object_unref(settings);
  if (!config.bridge) g_object_unref(ucm);
  if (!w.view_) throw std::runtime_error("the web view could not be created");

  w.window_ = GTK_WINDOW(gtk_application_window_new(gtk_app_));
  gtk_window_set_title(w.window_, config.title.c_str());
  gtk_window_set_default_size(w.window_, config.width, config.height);
  if (config.centered) gtk_window_set_position(w.window_, GTK_WIN_POS_CENTER);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(w.window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(w.window_), GTK_WIDGET(w.view_));
  if (config.bridge) install_file_drop(w);

  g_signal_connect(w.view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer p) -> gboolean {
                     auto* self = static_cast<WindowImpl*>(p);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       if (self->config_.on_new_window) self->config_.on_new_window(uri ? uri : "");
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (!self->config_.allow_navigation || self->config_.allow_navigation(uri ? uri : ""))
                       return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   &w);
  g_signal_connect(w.view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       auto* self = static_cast<WindowImpl*>(p);
                       self->app_.page_reset(*self);
                     }
                   }),
                   &w);
  // A page that dies leaves an empty window: say why on the error output, where a report can find it.
  g_signal_connect(w.view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
                     const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                                            : "was ended";
                     // The label, not the address: a sign-in page's address may carry a code.
                     auto* self = static_cast<WindowImpl*>(p);
                     g_warning("The web process of window \"%s\" %s", self->label().c_str(), why);
                     if (self->config_.bridge) self->page_ended();
                   }),
                   &w);
  // window.open and the like: reported, never opened.
  g_signal_connect(w.view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer p) -> GtkWidget* {
                     auto* self = static_cast<WindowImpl*>(p);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (self->config_.on_new_window) self->config_.on_new_window(uri ? uri : "");
                     return nullptr;
                   }),
                   &w);
  // The page (or a web driver) asks to close: the window goes.
  g_signal_connect(w.view_, "close",
                   G_CALLBACK(+[](WebKitWebView*, gpointer p) { static_cast<WindowImpl*>(p)->close(); }), &w);
  g_signal_connect(w.window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<WindowImpl*>(p);
                     AppImpl& app = self->app_;
                     for (auto& plugin : app.plugins_) plugin->window_closing(app, *self);
                     if (self->config_.bridge) app.page_reset(*self);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     std::erase_if(app.windows_, [self](const auto& w) { return w.get() == self; });
                   }),
                   &w);

  windows_.push_back(std::move(owned));
  for (auto& plugin : plugins_) plugin->window_created(*this, w);
  std::string uri = config.url.find("://") == std::string::npos ? std::string(kAppOrigin) + config.url : config.url;
  start_mark("web view made");
  webkit_web_view_load_uri(w.view_, uri.c_str());
  start_mark("page load started");
  gtk_widget_show_all(GTK_WIDGET(w.window_));
  gtk_window_present(w.window_);
  return w;
}

void AppImpl::exit(int code) {
  exit_code_ = code;
  for (auto& plugin : plugins_) plugin->exiting(*this);
  g_application_quit(G_APPLICATION(gtk_app_));
}

std::optional<std::string> AppImpl::restart() {
  for (auto& w : windows_)
    for (auto& plugin : plugins_) plugin->window_closing(*this, *w);
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk_app_));
  auto call_bus = [bus](const char* method, GVariant* args) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  };
  // The new process must find the instance free, or it would hand over to this one and end.
  if (bus) call_bus("ReleaseName", g_variant_new("(s)", context_.identifier.c_str()));
  // The path read at start, not /proc/self/exe: after an update the path holds the new program.
  std::vector<char*> args;
  args.push_back(exe_path_.data());
  for (std::size_t i = 1; i < argv_.size(); ++i) args.push_back(argv_[i].data());
  args.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string cause = error->message;
    g_error_free(error);
    std::fprintf(stderr, "restart failed: %s\n", cause.c_str());
    // This program stays: a later start must hand over to it again (4: do not queue).
    if (bus) call_bus("RequestName", g_variant_new("(su)", context_.identifier.c_str(), 4u));
    return cause;
  }
  return std::nullopt;
}

int AppImpl::run(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  std::error_code ec;
  exe_path_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (exe_path_.empty()) exe_path_ = argc > 0 ? argv[0] : "";
  std::signal(SIGPIPE, SIG_IGN);
  auto fail = [this](const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", context_.build_failure_text.c_str(), cause.c_str());
    return 101;
  };
  // Without a graphics card every GL is Mesa's software rasterizer: the window paints its pages without compositing,
  // into shared memory. GTK then loads no GL at start, nor WebKit in the web process until a page draws with WebGL;
  // the rasterizer no longer composites every frame of the window again. A user's own setting stays.
  if (!has_render_node()) {
    ::setenv("GDK_GL", "disable", 0);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
  // The window class is the identifier, so desktops match our windows to the desktop entry of that name.
  g_set_prgname(context_.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("the display could not be opened");
  start_mark("GTK started");
  gdk_set_program_class(context_.identifier.c_str());
  set_default_icons(context_.window_icons);
  gtk_app_ = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!gtk_app_) return fail("invalid application identifier");
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) {
    std::string cause = error->message;
    g_error_free(error);
    return fail(cause);
  }
  start_mark("instance registered");
  if (g_application_get_is_remote(G_APPLICATION(gtk_app_))) {
    // A later start: the running instance gets "activate" and presents its window; this one ends.
    return g_application_run(G_APPLICATION(gtk_app_), 0, nullptr);
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_dir() / "webview").c_str(), "base-cache-directory",
      (xdg_dir("XDG_CACHE_HOME", ".cache") / context_.identifier / "webview").c_str(), nullptr);
  web_context_ = frugal_web_context(data);
  g_object_unref(data);
  install_bridge(web_context_);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                       auto* self = static_cast<AppImpl*>(p);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->context_.product_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer q) -> WebKitWebView* {
                                          Window* main = static_cast<AppImpl*>(q)->window("main");
                                          return main ? main->view() : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
  for (auto& plugin : plugins_) plugin->init(*this);
  start_mark("web context made");

  g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GApplication*, gpointer p) {
                     auto* self = static_cast<AppImpl*>(p);
                     if (self->set_up_) {
                       for (auto& plugin : self->plugins_) plugin->second_instance(*self);
                       return;
                     }
                     self->set_up_ = true;
                     try {
                       self->setup_(*self);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "error while running the setup step: %s\n", e.what());
                       self->exit_code_ = 1;
                       for (auto& w : self->windows_) gtk_widget_destroy(GTK_WIDGET(w->window_));
                       g_application_quit(G_APPLICATION(self->gtk_app_));
                     }
                   }),
                   this);
  running = this;
  int status = g_application_run(G_APPLICATION(gtk_app_), 0, nullptr);
  running = nullptr;
  return exit_code_ ? exit_code_ : status;
}

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(std::function<void(App&)> step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::automation(bool on) {
  automation_ = on;
  return *this;
}

int Builder::run(Context context, int argc, char** argv) {
  AppImpl app(std::move(context), std::move(plugins_), std::move(handler_), std::move(setup_), automation_);
  return app.run(argc, argv);
}

}  // namespace fw
