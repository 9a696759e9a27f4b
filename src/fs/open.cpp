// "fs_open" and "fs_close": the local file system answers at once; remote sessions are registered once opened.
#include "fs/local.h"
#include "fs/sessions.h"

namespace ob {

namespace {

// Stand-in until the store's Target reader lands: only {"type":"local"}.
bool read_local_target(JsonCursor c) {
  if (!c.value().is_object()) c.invalid_type("internally tagged enum Target");
  auto it = c.value().find("type");
  if (it == c.value().end()) c.fail("missing field `type`");
  if (c.at(*it).as_string() != "local") c.at(*it).invalid_value("variant `local`");
  return true;
}

OrderedJson fs_info(const std::string& id, const std::string& home, const std::string& kind, const std::string& label) {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["home"] = home;
  out["kind"] = kind;
  out["label"] = label;
  out["chmod"] = kind == "sftp" || kind == "ftp";
  return out;
}

}  // namespace

void register_fs_open_commands(CommandTable& t) {
  t.add("fs_open", [](Args& a) -> Task<OrderedJson> {
    a.record("target", read_local_target);
    LocalFs local;
    co_return fs_info("local", co_await local.home(), "local", "");
  });
  t.add("fs_close", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    close_session(id);
    co_return nullptr;
  });
}

}  // namespace ob
