// Path helpers and the reading of listing answers of the provider's file API.
#include "fs/orbek/orbek_fs.h"

#include "fs/paths.h"

#include <limits>

namespace ob {

// Turns paths into the form the file API takes and turns its listing answers into entries.
// parse_orbek_listing checks each JSON element by itself, so a bad one does not spoil the rest,
// and passes time texts to parse_rfc3339_millis. That parser moves a Cursor over the text from
// left to right, checks the ranges and then counts days.
std::string trim_slashes(std::string_view path) {
  auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  auto last = path.find_last_not_of('/');
  return std::string(path.substr(first, last - first + 1));
}

QueryPairs path_query(std::string_view path) {
  std::string trimmed = trim_slashes(path);
  if (trimmed.empty()) return {};
  return {{"path", std::move(trimmed)}};
}

namespace {

// Reads fixed-width decimal fields from the front of a text.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  // On failure the position stays put, but out may already hold part of a number.
  bool digits(std::size_t count, int& out) {
    if (text.size() - at < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += count;
    return true;
  }
  // Moves on only when a character matches, so optional parts can be tried without losing the
  // place.
  bool one_of(std::string_view chars, char* seen = nullptr) {
    if (at >= text.size() || chars.find(text[at]) == std::string_view::npos) return false;
    if (seen) *seen = text[at];
    ++at;
    return true;
  }
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes year 1969
  // with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  Cursor c{text};
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.one_of("-") || !c.digits(2, mo) || !c.one_of("-") || !c.digits(2, d)) return std::nullopt;
  if (!c.one_of("Tt ") || !c.digits(2, h) || !c.one_of(":") || !c.digits(2, mi) || !c.one_of(":") || !c.digits(2, s))
    return std::nullopt;
  // The month is checked before days_in_month uses it as an index. Second 60 is let through for
  // leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  int millis = 0;
  if (c.one_of(".")) {
    std::size_t start = c.at;
    int scale = 100;
    while (c.at < text.size() && text[c.at] >= '0' && text[c.at] <= '9') {
      // The scale runs 100, 10, 1, 0, so digits after the third are read but add nothing: ".1239"
      // gives 123.
      millis += (text[c.at] - '0') * scale;
      scale /= 10;
      ++c.at;
    }
    if (c.at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  char sign = 0;
  if (!c.one_of("Zz")) {
    int oh, om;
    if (!c.one_of("+-", &sign) || !c.digits(2, oh) || !c.one_of(":") || !c.digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  if (c.at != text.size()) return std::nullopt;
  // Local time minus its offset is UTC: 12:00 at +02:00 gives 10:00.
  std::int64_t seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  // The fraction is added forwards even before 1970: half a second before the epoch is -1 * 1000 +
  // 500 = -500.
  return seconds * 1000 + millis;
}

std::vector<Entry> parse_orbek_listing(const OrderedJson& answer, std::string_view dir) {
  std::vector<Entry> out;
  if (!answer.is_array()) return out;
  std::string_view base = dir.empty() ? std::string_view("/") : dir;
  auto flag = [](const OrderedJson& item, const char* name) {
    auto it = item.find(name);
    return it != item.end() && it->is_boolean() && it->get<bool>();
  };
  for (const auto& item : answer) {
    if (!item.is_object()) continue;
    auto name = item.find("name");
    // The name is checked before it is joined into a path.
    if (name == item.end() || !name->is_string() || !is_valid_name(name->get_ref<const std::string&>())) continue;
    Entry e;
    e.name = name->get<std::string>();
    e.path = join_path(base, e.name);
    e.dir = flag(item, "is_dir");
    e.link = flag(item, "symlink");
    // A negative, fractional or non-numeric size is ignored, and the entry is still listed.
    if (auto size = item.find("size"); !e.dir && size != item.end() && size->is_number_unsigned())
      e.size = size->get<std::uint64_t>();
    if (auto mod = item.find("mod_time"); mod != item.end() && mod->is_string())
      e.modified = parse_rfc3339_millis(mod->get_ref<const std::string&>());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ob
