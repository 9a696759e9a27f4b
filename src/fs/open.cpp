// "fs_open" and "fs_close": the local file system answers at once; a remote session is registered once opened.
#include "fs/local.h"
#include "core/shared_cell.h"
#include "fs/sessions.h"

#include <mutex>

namespace ob {

namespace {

// Handles the commands that open and close file system sessions. A local target is answered
// directly under the fixed id "local"; any other kind goes through the opener held in this shared
// cell, and its back end is registered under a new id. Until set_remote_opener has stored an
// opener, remote targets fail with "unsupported".
SharedCell<RemoteOpener> remote_opener;

OrderedJson fs_info(const std::string& id, const std::string& home, const std::string& kind,
                    const std::string& label) {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["home"] = home;
  out["kind"] = kind;
  out["label"] = label;
  out["chmod"] = kind == "sftp" || kind == "ftp";
  return out;
}

Task<OrderedJson> open_session(Target target) {
  if (target.kind == Target::Kind::local) co_return fs_info("local", co_await LocalFs().home(), "local", "");
  RemoteOpener opener = remote_opener.get();
  if (!opener) throw AppError::make("unsupported");
  OpenedBackend opened = co_await opener(target);
  // The home lookup may fail, so it comes before add_session: a failed open then leaves no
  // registered session behind.
  std::string home = opened.start_dir.empty() ? co_await opened.backend->home() : opened.start_dir;
  std::string id = add_session(opened.backend);
  co_return fs_info(id, home, opened.kind, opened.label);
}

}  // namespace

void set_remote_opener(RemoteOpener opener) { remote_opener.set(std::move(opener)); }

void register_fs_open_commands(CommandTable& t) {
  t.add("fs_open", [](Args& a) -> Task<OrderedJson> {
    auto target = a.record("target", target_from_value);
    co_return co_await open_session(std::move(target));
  });
  t.add("fs_close", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    close_session(id);
    co_return nullptr;
  });
}

}  // namespace ob
