// Default operations of Backend, the listing order and the JSON form of entries.
#include "fs/backend.h"

#include "core/text.h"
#include "fs/paths.h"

#include <algorithm>
#include <numeric>

namespace ob {

Task<void> Backend::chmod(std::string, std::uint32_t) const {
  throw AppError::make("unsupported");
  co_return;
}

std::string Backend::join(std::string_view dir, std::string_view name) const { return join_path(dir, name); }

Task<bool> Backend::remove_tree(std::string) const { co_return false; }

Task<std::vector<Entry>> Backend::list_with_unusable(std::string path) const { return list(std::move(path)); }

Task<std::optional<std::string>> Backend::file_identity(std::string) const { co_return std::nullopt; }

Task<std::shared_ptr<void>> Backend::enter_copy_within() const { co_return nullptr; }

OrderedJson modified_to_json(const std::optional<std::int64_t>& modified) {
  return modified ? OrderedJson(*modified) : OrderedJson();
}

OrderedJson entry_to_json(const Entry& e) {
  OrderedJson out = OrderedJson::object();
  out["name"] = e.name;
  out["path"] = e.path;
  out["dir"] = e.dir;
  out["link"] = e.link;
  out["size"] = e.size;
  out["modified"] = modified_to_json(e.modified);
  out["mode"] = e.mode ? OrderedJson(*e.mode) : OrderedJson();
  out["owner"] = e.owner ? OrderedJson(*e.owner) : OrderedJson();
  return out;
}

OrderedJson entries_to_json(const std::vector<Entry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const Entry& e : entries) out.push_back(entry_to_json(e));
  return out;
}

bool entry_order(const Entry& a, const Entry& b) {
  if (a.dir != b.dir) return a.dir;
  return unicode_lower(a.name) < unicode_lower(b.name);  // std::string compares as unsigned bytes
}

void sort_entries(std::vector<Entry>& entries) {
  // Lower-case each name once rather than in every comparison.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const Entry& e : entries) keys.push_back(unicode_lower(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (entries[x].dir != entries[y].dir) return entries[x].dir;
    return keys[x] < keys[y];
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace ob
