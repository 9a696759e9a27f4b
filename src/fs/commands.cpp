// The file commands that list and change the entries of a session, each a fixed sequence of back-end calls.
#include "core/json.h"
#include "fs/paths.h"
#include "fs/sessions.h"

namespace ob {

// Fills a command table with handlers that read their arguments by name, look up the session by id
// and then await its back end. Arguments come first, so a malformed call fails before the session
// is looked up. Removal takes the longest path: the JSON list becomes Doomed records, each becomes
// an Entry, and remove_entry picks a single delete or a whole tree. Commands over several paths
// work in order, and an exception ends them with the earlier paths already changed.
void register_fs_text_commands(CommandTable& table);  // text.cpp
void register_fs_open_commands(CommandTable& table);  // open.cpp

namespace {

// The kind of each entry comes from the caller's list and is not asked of the back end again; dir
// without link is what leads to a recursive removal.
struct Doomed {
  std::string path;
  bool dir = false;
  bool link = false;
};

// A map with "path", "dir" and "link" (other members ignored), or the array [path, dir, link].
std::vector<Doomed> read_doomed_list(JsonCursor c) {
  if (!c.value().is_array()) c.invalid_type("a sequence");
  std::vector<Doomed> out;
  for (const OrderedJson& item : c.value()) {
    JsonCursor e = c.at(item);
    Doomed d;
    if (item.is_array()) {
      if (item.size() != 3)
        e.fail("invalid length " + std::to_string(item.size()) + ", expected struct Doomed with 3 elements");
      d.path = e.at(item[0]).as_string();
      d.dir = e.at(item[1]).as_bool();
      d.link = e.at(item[2]).as_bool();
    } else if (item.is_object()) {
      // Presence is checked for all three before a value is read, so a missing field is reported
      // by its name.
      for (const char* key : {"path", "dir", "link"})
        if (!item.contains(key)) e.fail(std::string("missing field `") + key + "`");
      d.path = e.at(item["path"]).as_string();
      d.dir = e.at(item["dir"]).as_bool();
      d.link = e.at(item["link"]).as_bool();
    } else {
      e.invalid_type("struct Doomed");
    }
    out.push_back(std::move(d));
  }
  return out;
}

// ".", "..", a drive and the empty path would take far more than the entry meant.
bool refused_for_removal(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty() || (path.size() == 2 && path[1] == ':')) return true;
  // Only the last component counts: "a/.." is refused, "a/../b" passes.
  auto cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return last == "." || last == "..";
}

}  // namespace

Task<void> remove_entry(const Backend& fs, const Entry& entry) {
  if (refused_for_removal(entry.path)) throw AppError::with_source("invalid_name", entry.path);
  // A link to a folder is removed as a file, so its target's content stays.
  if (!entry.dir || entry.link) {
    co_await fs.remove_file(entry.path);
    co_return;
  }
  // True means the back end removed the whole tree itself; otherwise it is walked here.
  if (co_await fs.remove_tree(entry.path)) co_return;
  std::vector<std::string> pending{entry.path};
  std::vector<std::string> emptied;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    for (const Entry& child : co_await fs.list(dir)) {
      if (child.dir && !child.link) pending.push_back(child.path);
      else co_await fs.remove_file(child.path);
    }
    emptied.push_back(std::move(dir));
  }
  // Folders are recorded before their subfolders, so going backwards empties each parent first: a,
  // a/b, a/b/c are removed as a/b/c, a/b, a.
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) co_await fs.remove_dir(*it);
}

void register_fs_commands(CommandTable& t) {
  register_fs_open_commands(t);
  t.add_text("fs_list", [](Args& a) -> Task<std::string> {
    auto id = a.text("id");
    auto path = a.text("path");
    auto fs = fs_session(id);
    co_return entries_to_json(co_await fs->list(std::move(path)));
  });
  t.add("fs_mkdir", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto dir = a.text("dir");
    auto name = a.text("name");
    auto fs = fs_session(id);
    co_await fs->mkdir(fs->join(dir, check_new_name(name)));
    co_return nullptr;
  });
  t.add("fs_create", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto dir = a.text("dir");
    auto name = a.text("name");
    auto fs = fs_session(id);
    std::string target = fs->join(dir, check_new_name(name));
    // An existing entry ends the command before anything is written.
    if (co_await fs->stat(target)) throw AppError::make("already_exists");
    MemoryReader empty("");
    co_await fs->write_from(std::move(target), empty, 0);
    co_return nullptr;
  });
  t.add("fs_rename", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto from = a.text("from");
    auto dir = a.text("dir");
    auto name = a.text("name");
    auto fs = fs_session(id);
    // The target folder is given separately from the old path, so a rename can also move the
    // entry.
    co_await fs->rename(std::move(from), fs->join(dir, check_new_name(name)));
    co_return nullptr;
  });
  t.add("fs_move", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto paths = a.texts("paths");
    auto dir = a.text("dir");
    auto fs = fs_session(id);
    for (auto& path : paths) {
      // Built before the next line moves path away.
      std::string to = fs->join(dir, file_name(path));
      co_await fs->rename(std::move(path), std::move(to));
    }
    co_return nullptr;
  });
  t.add("fs_remove", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto doomed = a.record("entries", read_doomed_list);
    auto fs = fs_session(id);
    for (auto& d : doomed) {
      Entry e;
      e.name = file_name(d.path);
      e.path = std::move(d.path);
      e.dir = d.dir;
      e.link = d.link;
      co_await remove_entry(*fs, e);
    }
    co_return nullptr;
  });
  t.add("fs_chmod", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto paths = a.texts("paths");
    auto mode = a.u32("mode");
    auto fs = fs_session(id);
    for (auto& path : paths) co_await fs->chmod(std::move(path), mode);
    co_return nullptr;
  });
  register_fs_text_commands(t);
}

}  // namespace ob
