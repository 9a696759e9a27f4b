// Semantic versions and the choice of the feed entry.
#include "updater.h"

#include <charconv>
#include <stdexcept>

namespace fw::updater {

namespace {

// Parses and ranks semantic versions, and uses that ranking to decide whether a feed holds
// something newer than the running program. choose_offer reads the feed's version, picks the
// platform entry and returns an offer only if compare puts the feed's version above the current
// one. An empty result there means nothing newer, while a feed that cannot be used throws.
// parse_semver instead reports bad text by an empty result.
bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is a number, but "01" is refused, as semantic versions allow no leading zeros.
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond 64 bits ends here as no number instead of wrapping around.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto at = s.find(sep, start);
    // Empty pieces are kept, so "1..2" gives three parts and the empty one is refused later.
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata has no part in the ranking. It is cut before the dash is looked for, so
  // "1.2.3+a-b" is read as the release 1.2.3.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text, pre;
  // Only the first dash separates: "1.0.0-a-b" has the single pre-release identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos)
        return std::nullopt;
      if (is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = is_numeric(x), yn = is_numeric(y);
    int c = 0;
    // Without leading zeros the longer number is the larger, so "9" ranks below "10" by length and
    // equal lengths compare digit by digit. This works for numbers of any size without converting
    // them.
    if (xn && yn) c = cmp(x.size(), y.size()) ? cmp(x.size(), y.size()) : cmp(x, y);
    else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers rank lower
    else c = cmp(x, y);
    if (c) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher: alpha comes before
  // alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

std::optional<Offer> choose_offer(const nlohmann::json& feed, std::string_view current_version,
                                  const std::vector<std::string>& platform_keys) {
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    throw std::runtime_error("the update feed has no version");
  std::string version = feed["version"].get<std::string>();
  if (version.starts_with('v')) version.erase(0, 1);
  auto offered = parse_semver(version);
  auto current = parse_semver(current_version);
  if (!offered || !current) throw std::runtime_error("the update feed's version is not a semantic version");
  const auto* platforms = feed.contains("platforms") && feed["platforms"].is_object() ? &feed["platforms"] : nullptr;
  const nlohmann::json* entry = nullptr;
  // The first key found in the feed wins, so the caller lists its preferred platform first.
  for (const auto& key : platform_keys) {
    if (platforms && platforms->contains(key)) {
      entry = &(*platforms)[key];
      break;
    }
  }
  // Checked before the versions are compared, so a feed without a usable entry throws even when it
  // offers nothing newer.
  if (!entry || !entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string())
    throw std::runtime_error("the update feed has no entry for this platform");
  if (compare(*offered, *current) <= 0) return std::nullopt;
  Offer out;
  out.version = version;
  out.current_version = std::string(current_version);
  if (feed.contains("notes") && feed["notes"].is_string()) out.notes = feed["notes"].get<std::string>();
  if (feed.contains("pub_date") && feed["pub_date"].is_string()) out.pub_date = feed["pub_date"].get<std::string>();
  out.url = (*entry)["url"].get<std::string>();
  out.signature = (*entry)["signature"].get<std::string>();
  return out;
}

}  // namespace fw::updater
