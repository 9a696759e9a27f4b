// The shell's commands: dialogs, reveal, external links and the running-work counts.
#include "commands/shell_commands.h"

#include "core/shared_cell.h"
#include "core/text.h"
#include "store/store.h"

namespace ob {

namespace {

// These cells start without a reader, so "boot" and "busy" test what they get before calling it;
// calling an empty std::function would throw.
SharedCell<decltype(RunningWork::running_tunnels)> tunnels_reader;
SharedCell<decltype(RunningWork::terminal_count)> terminals_reader;
SharedCell<decltype(RunningWork::active_transfer_count)> transfers_reader;

// A path the page cannot receive as text is refused as a plain rejection, not an error record.
const std::string& checked_path(const std::string& path) {
  if (!is_valid_utf8(path)) throw ArgRefusal("path contains invalid UTF-8 characters");
  return path;
}

// The one-shot is shared between this coroutine, which waits on it, and the DialogReply, which
// travels with the dialog. A reply dropped unanswered closes the shot, get() yields no value and
// the command fails with "cancelled". An empty vector is a real answer, meaning the user chose
// nothing, and is returned as such.
Task<std::vector<std::string>> ask(std::shared_ptr<FileDialogs> dialogs, DialogRequest request) {
  auto shot = std::make_shared<DialogReply::Shot>(co_await asio::this_coro::executor);
  dialogs->show(std::move(request), DialogReply(shot));
  auto paths = co_await shot->get();
  if (!paths) fail("cancelled");
  co_return std::move(*paths);
}

// Turns "nothing chosen" into JSON null, so the page can tell it from a failure.
OrderedJson first_or_null(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  return checked_path(paths.front());
}

}  // namespace

// Hands on all three members, empty ones included. An owner that has just one reader calls its own
// setter below instead.
void set_running_work(RunningWork work) {
  set_running_tunnels(std::move(work.running_tunnels));
  set_terminal_count(std::move(work.terminal_count));
  set_active_transfer_count(std::move(work.active_transfer_count));
}

void set_running_tunnels(std::function<std::map<std::string, std::uint16_t>()> reader) {
  tunnels_reader.set(std::move(reader));
}
void set_terminal_count(std::function<std::size_t()> reader) { terminals_reader.set(std::move(reader)); }
void set_active_transfer_count(std::function<std::size_t()> reader) { transfers_reader.set(std::move(reader)); }

bool external_link_allowed(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

void register_shell_commands(CommandTable& table, ShellServices services) {
  // The handlers capture these shared pointers by value, so the services live as long as the
  // handlers that use them.
  auto dialogs = services.dialogs;
  auto opener = services.opener;

  table.add("pick_folder", [dialogs](Args&) -> Task<OrderedJson> {
    DialogRequest request{DialogKind::folder, std::nullopt, std::nullopt};
    co_return first_or_null(co_await ask(dialogs, std::move(request)));
  });
  table.add("pick_file", [dialogs](Args& a) -> Task<OrderedJson> {
    auto directory = a.opt_text("directory");
    DialogRequest request{DialogKind::file, std::move(directory), std::nullopt};
    co_return first_or_null(co_await ask(dialogs, std::move(request)));
  });
  table.add("pick_files", [dialogs](Args&) -> Task<OrderedJson> {
    DialogRequest request{DialogKind::files, std::nullopt, std::nullopt};
    auto paths = co_await ask(dialogs, std::move(request));
    OrderedJson out = OrderedJson::array();
    // An empty choice gives an empty array here, not null. One path that is not valid UTF-8
    // refuses the whole list.
    for (const auto& p : paths) out.push_back(checked_path(p));
    co_return out;
  });
  table.add("pick_save", [dialogs](Args& a) -> Task<OrderedJson> {
    auto name = a.text("name");
    auto suggested = windows_safe_name(name);
    DialogRequest request{DialogKind::save, std::nullopt, std::move(suggested)};
    co_return first_or_null(co_await ask(dialogs, std::move(request)));
  });

  table.add("reveal", [opener](Args& a) -> Task<OrderedJson> {
    auto path = a.text("path");
    // The opener's calls block, so they run through run_blocking with their own copies of the
    // opener and the path. The catch sits inside the job, so whatever the desktop reports leaves
    // it as an AppError with code "app" and the desktop's text as message.
    auto work = [opener, path] {
      try {
        opener->reveal(path);
      } catch (const std::exception& e) {
        throw AppError::with_source("app", e);
      }
    };
    co_await run_blocking(std::move(work));
    co_return nullptr;
  });
  table.add("open_external", [opener](Args& a) -> Task<OrderedJson> {
    auto url = a.text("url");
    // Has to come before the job is started: the opener hands over any URL it is given, so this is
    // where other schemes stop.
    if (!external_link_allowed(url)) fail("forbidden");
    co_await run_blocking([opener, url] {
      try {
        opener->open_url(url);
      } catch (const std::exception& e) {
        throw AppError::with_source("app", e);
      }
    });
    co_return nullptr;
  });

  table.add("boot", [](Args&) -> Task<OrderedJson> {
    OrderedJson out = OrderedJson::object();
    out["settings"] = to_json(load_settings());
    out["hosts"] = to_json(load_hosts());
    out["snippets"] = to_json(load_snippets());
    out["tunnels"] = to_json(load_tunnels());
    OrderedJson running = OrderedJson::object();
    // Without a reader, "running" stays an empty object rather than null. With one, it maps tunnel
    // id to port, such as {"t1": 8080}.
    if (auto tunnels = tunnels_reader.get())
      for (const auto& [id, port] : tunnels()) running[id] = port;
    out["running"] = std::move(running);
    out["keys"] = to_json(load_keys());
    co_return out;
  });

  table.add("busy", [](Args&) -> Task<OrderedJson> {
    auto transfers = transfers_reader.get();
    auto terminals = terminals_reader.get();
    auto tunnels = tunnels_reader.get();
    OrderedJson out = OrderedJson::object();
    out["transfers"] = transfers ? transfers() : 0;
    out["terminals"] = terminals ? terminals() : 0;
    // Tunnels have no count reader of their own; the number is the size of the map that "boot"
    // lists.
    out["tunnels"] = tunnels ? tunnels().size() : 0;
    co_return out;
  });
}

}  // namespace ob
