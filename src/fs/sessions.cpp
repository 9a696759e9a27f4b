// FS_SESSIONS: the open remote sessions by id, behind one lock held for a single map operation.
#include "fs/sessions.h"

#include "core/text.h"
#include "fs/local.h"

#include <map>
#include <mutex>

namespace ob {

namespace {

struct Registry {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<Backend>, std::less<>> sessions;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<Backend> fs_session(std::string_view id) {
  if (id == "local") return std::make_shared<LocalFs>();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.sessions.find(id);
  if (it == r.sessions.end()) throw AppError::make("closed");
  // The shared_ptr is copied while the lock is still held, so a close_session on another thread
  // cannot destroy the back end under the caller.
  return it->second;
}

std::string add_session(std::shared_ptr<Backend> backend) {
  std::string id = new_uuid();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sessions.emplace(id, std::move(backend));
  return id;
}

void close_session(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // If the map holds the last reference, the back end's destructor runs under the lock and must
  // not call into this registry.
  if (auto it = r.sessions.find(id); it != r.sessions.end()) r.sessions.erase(it);
}

}  // namespace ob
