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

namespace {

// A text as the dispatcher writes JSON strings: most names need no escape and are copied as they are; the rest go
// through the JSON library, which turns bytes that are not UTF-8 into U+FFFD.
void append_json_string(std::string& out, const std::string& text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += OrderedJson(text).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <class T>
void append_number(std::string& out, const std::optional<T>& value) {
  out += value ? std::to_string(*value) : "null";
}

}  // namespace

// Written as text: built as JSON values and then written, a folder of ten thousand entries took the app tens of
// milliseconds more.
std::string entries_to_json(const std::vector<Entry>& entries) {
  std::string out = "[";
  out.reserve(entries.size() * 128 + 2);
  for (const Entry& e : entries) {
    if (out.size() > 1) out += ',';
    out += R"({"name":)";
    append_json_string(out, e.name);
    out += R"(,"path":)";
    append_json_string(out, e.path);
    out += e.dir ? R"(,"dir":true)" : R"(,"dir":false)";
    out += e.link ? R"(,"link":true)" : R"(,"link":false)";
    out += R"(,"size":)";
    out += std::to_string(e.size);
    out += R"(,"modified":)";
    append_number(out, e.modified);
    out += R"(,"mode":)";
    append_number(out, e.mode);
    out += R"(,"owner":)";
    if (e.owner) append_json_string(out, *e.owner);
    else out += "null";
    out += '}';
  }
  out += ']';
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
