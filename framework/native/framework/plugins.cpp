// The framework's plugins: single instance, process, clipboard and window state.
#include "framework/app_impl.h"
#include "framework/plugins.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace fw {

namespace {

using nlohmann::json;

// Four plugins share one interface: two answer commands from the page, two only react to events in
// the life of the program and its windows. A handled command ends in resolve or reject with JSON
// text, while false from handle means the command is not this plugin's. Restart and exit go
// through run_on_main, with their answer sent before the exit. Window state is loaded in init,
// applied and then followed from window_created, and written on closing and at exit, so init must
// come before the first window.
std::string json_text(const std::string& text) {
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(std::function<void(App&)> callback) : callback_(std::move(callback)) {}
  std::string_view name() const override { return "single-instance"; }
  bool handle(App&, Window&, std::string_view, InvokeRequest&) override { return false; }
  void second_instance(App& app) override {
    // The callback may be empty, and calling an empty std::function throws.
    if (callback_) callback_(app);
  }

 private:
  std::function<void(App&)> callback_;
};

class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(App& app, Window&, std::string_view command, InvokeRequest& request) override {
    if (command == "restart") {
      // The answer follows the new process's start; a failed start leaves this program running.
      run_on_main([&app, resolve = request.resolve, reject = request.reject] {
        // A value from restart() is the failure text: the page gets it as a rejection and the exit
        // below is not reached.
        if (auto failure = app.restart()) return reject(json_text(*failure));
        resolve("null");
        app.exit(0);
      });
      return true;
    }
    if (command == "exit") {
      json args = json::parse(request.body, nullptr, false);
      // Text that does not parse, a missing code and a code that is no integer all give 0:
      // {"code":3} exits with 3, {"code":"3"} with 0. Indexing a missing key adds a null, which
      // fails the integer test.
      int code = args.is_object() && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      request.resolve("null");
      run_on_main([&app, code] { app.exit(code); });
      return true;
    }
    return false;
  }
};

class Clipboard final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }
  bool handle(App&, Window&, std::string_view command, InvokeRequest& request) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (command == "read_text") {
      // The text arrives in a later callback that gets only a raw pointer, so resolve is copied to
      // the heap. The unique_ptr in the callback takes that copy over and frees it after the
      // answer.
      auto* answer = new std::function<void(const std::string&)>(request.resolve);
      gtk_clipboard_request_text(
          clipboard,
          [](GtkClipboard*, const gchar* text, gpointer p) {
            std::unique_ptr<std::function<void(const std::string&)>> resolve(
                static_cast<std::function<void(const std::string&)>*>(p));
            (*resolve)(json_text(text ? text : ""));
          },
          answer);
      return true;
    }
    if (command == "write_text") {
      json args = json::parse(request.body, nullptr, false);
      if (!args.is_object() || !args["text"].is_string()) {
        request.reject(json_text("invalid args `text` for command `write_text`"));
        return true;
      }
      std::string text = args["text"].get<std::string>();
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      // Asks for the text to be kept by a clipboard manager, so that it can outlast this program.
      gtk_clipboard_store(clipboard);
      request.resolve("null");
      return true;
    }
    return false;
  }
};

// A width of 0 means that no size is known yet, and save() leaves such an entry out. The separate
// has_position flag is needed because 0, 0 is a valid place on the screen.
struct SavedState {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool has_position = false;
};

// The states are keyed by window label, and entries loaded for windows that are not opened in this
// run are written back unchanged. The signal handlers hold a plain pointer to the plugin, so it
// must outlive the windows it follows.
class WindowState final : public Plugin {
 public:
  explicit WindowState(std::vector<std::string> denied) : denied_(denied.begin(), denied.end()) {}
  std::string_view name() const override { return "window-state"; }
  bool handle(App&, Window&, std::string_view, InvokeRequest&) override { return false; }

  void init(App& app) override {
    file_ = app.config_dir() / ".window-state.json";
    std::ifstream in(file_);
    // With exceptions off, a missing or broken file gives a discarded value, which is no object,
    // and the plugin starts without saved states.
    json saved = json::parse(in, nullptr, false);
    if (!saved.is_object()) return;
    for (auto& item : saved.items()) {
      const json& v = item.value();
      if (!v.is_object()) continue;
      SavedState s;
      auto num = [&](const char* k, int& out) {
        if (v.contains(k) && v[k].is_number_integer()) out = v[k].get<int>();
      };
      num("x", s.x);
      num("y", s.y);
      num("width", s.width);
      num("height", s.height);
      s.has_position = v.contains("x") && v.contains("y");
      s.maximized = v.value("maximized", false);
      states_[item.key()] = s;
    }
  }

  void window_created(App&, Window& window) override {
    if (denied_.contains(window.label())) return;
    GtkWindow* gtk = window.gtk();
    if (auto it = states_.find(window.label()); it != states_.end()) {
      const SavedState& s = it->second;
      // The normal size and position are set before maximizing, so that the window has them to
      // return to when it is restored.
      if (s.width > 0 && s.height > 0) gtk_window_set_default_size(gtk, s.width, s.height);
      if (s.has_position) gtk_window_move(gtk, s.x, s.y);
      if (s.maximized) gtk_window_maximize(gtk);
    }
    // Follow the window while it lives: the last normal size and position, and whether it is maximized.
    g_object_set_data_full(G_OBJECT(gtk), "fw-window-state", new std::string(window.label()),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(gtk, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                       static_cast<WindowState*>(p)->track(GTK_WINDOW(w));
                       return FALSE;
                     }),
                     this);
    g_signal_connect(gtk, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer p) -> gboolean {
                       auto* self = static_cast<WindowState*>(p);
                       auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(w), "fw-window-state"));
                       if (label)
                         self->states_[*label].maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                       return FALSE;
                     }),
                     this);
  }

  void window_closing(App&, Window& window) override {
    if (denied_.contains(window.label())) return;
    save();
  }

  void exiting(App&) override { save(); }

 private:
  void track(GtkWindow* gtk) {
    auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(gtk), "fw-window-state"));
    if (!label) return;
    SavedState& s = states_[*label];
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    // A window that is not realized has no GdkWindow yet and counts as not maximized.
    bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
    if (maximized) return;  // keep the normal size to come back to
    gtk_window_get_size(gtk, &s.width, &s.height);
    gtk_window_get_position(gtk, &s.x, &s.y);
    s.has_position = true;
  }

  void save() {
    json out = json::object();
    for (const auto& [label, s] : states_) {
      // Labels denied now may still be in the file from an earlier run; skipping them here drops
      // them at the next save.
      if (denied_.contains(label) || s.width <= 0) continue;
      out[label] = {{"width", s.width}, {"height", s.height}, {"x", s.x}, {"y", s.y}, {"maximized", s.maximized}};
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // The text goes to a neighbouring file first and then takes the real name by rename, so an
    // interrupted write leaves the previous state readable. The inner scope closes the stream
    // before the rename.
    auto temp = file_;
    temp += ".tmp";
    {
      std::ofstream f(temp, std::ios::trunc);
      f << out.dump(2);
      if (!f) return;
    }
    std::filesystem::rename(temp, file_, ec);
  }

  std::set<std::string, std::less<>> denied_;
  std::map<std::string, SavedState> states_;
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(std::function<void(App&)> on_second_instance) {
  return std::make_unique<SingleInstance>(std::move(on_second_instance));
}
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> clipboard_plugin() { return std::make_unique<Clipboard>(); }
std::unique_ptr<Plugin> window_state_plugin(std::vector<std::string> denied_labels) {
  return std::make_unique<WindowState>(std::move(denied_labels));
}

}  // namespace fw
