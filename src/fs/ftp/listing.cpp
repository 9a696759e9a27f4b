// FTP listing lines: RFC 3659 fact lines, Unix "ls -l" lines and DOS lines.
#include "fs/ftp/listing.h"

#include "fs/paths.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace ob {
namespace {

namespace chr = std::chrono;

// Only A to Z change, whatever the locale, so the bytes of UTF-8 text pass through as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty text does not count as digits, which lets callers parse without a separate check for a
// missing field.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which still fits 64 bits, so the loop
  // cannot overflow. Leading zeros count towards the limit.
  if (!all_digits(s) || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Milliseconds of a UTC calendar time; none for impossible dates.
std::optional<std::int64_t> utc_ms(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  chr::year_month_day ymd{chr::year{y}, chr::month{mo}, chr::day{d}};
  // ok() refuses days such as 30 February. A second of 60 is let through for leap seconds and
  // lands on the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto t = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s);
  return chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count();
}

// Splits off up to max words at runs of spaces and leaves the remainder in rest. "a b  c d" with
// max 2 gives "a" and "b", and rest is " c d". Fewer words come back when the line ends early, and
// rest is then empty. All results are views into s, so they last only as long as its text.
std::vector<std::string_view> words(std::string_view s, std::size_t max, std::string_view& rest) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < max) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    std::size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  // The name keeps its own spaces: only the one separator goes.
  rest = i < s.size() ? s.substr(i + 1) : std::string_view{};
  return out;
}

// The last step of all three line parsers: they fill in the name and flags first, since both
// decide here whether the entry is dropped and whether it gets a path.
std::optional<Entry> finish(Entry e, std::string_view dir) {
  // The folder itself and its parent are no entries; other names that cannot be names keep an empty path.
  if ((e.name == "." || e.name == "..") && e.dir) return std::nullopt;
  if (is_valid_name(e.name)) e.path = join_path(dir, e.name);
  if (e.dir) e.size = 0;
  // Time zero and anything before 1970 count as no time.
  if (e.modified && *e.modified <= 0) e.modified.reset();
  return e;
}

// "YYYYMMDDHHMMSS" with an optional fraction of a second, which is dropped.
std::optional<std::int64_t> mlsd_time(std::string_view value) {
  std::string_view whole = value.substr(0, value.find('.'));
  if (whole.size() != 14 || !all_digits(whole)) return std::nullopt;
  // Position 15 is just past the fourteen digits and the point. A point with nothing after it
  // leaves empty text, which refuses the whole time.
  if (whole.size() < value.size() && !all_digits(value.substr(15))) return std::nullopt;
  // number() cannot come back empty here: whole is known to be all digits and each part is short.
  auto part = [&](std::size_t at, std::size_t n) { return static_cast<unsigned>(*number(whole.substr(at, n))); };
  return utc_ms(static_cast<int>(part(0, 4)), part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2));
}

// The facts end at the first space and the name is everything after it, ";" included. A fact with a value this
// client does not know leaves its field empty; only lines without a type or a name are dropped.
std::optional<Entry> mlsd_line(std::string_view line, std::string_view dir) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  Entry e;
  e.name = std::string(line.substr(space + 1));
  // Stays 0 unless a well-formed unix.mode fact follows.
  e.mode = 0;
  bool typed = false;
  while (!facts.empty()) {
    std::size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    // A closing ";" leaves nothing behind it, which ends the loop.
    facts = semi == std::string_view::npos ? std::string_view{} : facts.substr(semi + 1);
    std::size_t eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = ascii_lower(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      std::string t = ascii_lower(value);
      if (t == "cdir" || t == "pdir") return std::nullopt;
      // A type that is neither a folder nor a known link form leaves both flags false, so the
      // entry passes as a file.
      e.dir = t == "dir";
      // RFC 3659 leaves links to the servers' own OS types ("OS.unix=symlink", "OS.unix=slink:<target>").
      e.link = t == "link" || t == "os.unix=symlink" || t.starts_with("os.unix=slink");
      typed = true;
    } else if (key == "size") {
      e.size = number(value).value_or(0);
    } else if (key == "modify") {
      e.modified = mlsd_time(value);
    } else if (key == "unix.mode") {
      if ((value.size() == 3 || value.size() == 4) &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        std::uint32_t m = 0;
        // Only the last three octal digits count; a fourth in front (setuid, setgid, sticky) is
        // dropped. "0755" gives 7*64 + 5*8 + 5 = 493.
        for (char c : value.substr(value.size() - 3)) m = m * 8 + static_cast<std::uint32_t>(c - '0');
        e.mode = m;
      }
    } else if (key == "unix.uid") {
      // The uid overwrites an owner set earlier, while the owner facts below only fill an empty
      // field, so the uid wins in either order.
      if (all_digits(value)) e.owner = std::string(value);
    } else if (key == "unix.owner" || key == "unix.ownername") {
      // Servers without UNIX.uid give the owner here, by number or by name.
      if (!value.empty() && !e.owner) e.owner = std::string(value);
    }
  }
  if (!typed) return std::nullopt;
  return finish(std::move(e), dir);
}

constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};

// Takes "Jan 2 10:30", whose year must be worked out from now_ms, or "Jan 2 2023", which becomes
// midnight. Both are read as UTC.
std::optional<std::int64_t> unix_date(std::string_view mon, std::string_view day, std::string_view when,
                                      std::int64_t now_ms) {
  auto it = std::find(months.begin(), months.end(), ascii_lower(mon));
  auto d = number(day);
  if (it == months.end() || !d || day.size() > 2) return std::nullopt;
  unsigned m = static_cast<unsigned>(it - months.begin()) + 1;
  if (when.size() == 5 && when[2] == ':') {
    auto h = number(when.substr(0, 2)), mi = number(when.substr(3, 2));
    if (!h || !mi) return std::nullopt;
    auto now = chr::sys_time<chr::milliseconds>(chr::milliseconds(now_ms));
    int year = static_cast<int>(chr::year_month_day(chr::floor<chr::days>(now)).year());
    auto t = utc_ms(year, m, static_cast<unsigned>(*d), static_cast<unsigned>(*h), static_cast<unsigned>(*mi), 0);
    // The limit is 180 days. With the clock at 1 March 2024, "Dec 20" would lie 294 days ahead and
    // so becomes December 2023; a time slightly ahead, as from a server clock running fast, keeps
    // the current year.
    if (t && *t - now_ms > 15'552'000'000LL)
      t = utc_ms(year - 1, m, static_cast<unsigned>(*d), static_cast<unsigned>(*h), static_cast<unsigned>(*mi), 0);
    return t;
  }
  auto y = number(when);
  if (!y || when.size() != 4) return std::nullopt;
  return utc_ms(static_cast<int>(*y), m, static_cast<unsigned>(*d), 0, 0, 0);
}

std::optional<Entry> unix_line(std::string_view line, std::string_view dir, std::int64_t now_ms) {
  std::string_view rest;
  // The eight columns are permissions, link count, owner, group, size, month, day and time or
  // year; rest is the name, inner spaces included.
  auto w = words(line, 8, rest);
  if (w.size() < 8 || rest.empty()) return std::nullopt;
  std::string_view perms = w[0];
  // An eleventh character marks an ACL, a security context or extended attributes and carries no
  // permission bit.
  if (perms.size() == 11 && (perms[10] == '+' || perms[10] == '.' || perms[10] == '@')) perms.remove_suffix(1);
  if (perms.size() != 10 || !all_digits(w[1])) return std::nullopt;
  Entry e;
  switch (perms[0]) {
    case '-': break;
    case 'd': e.dir = true; break;
    case 'l': e.link = true; break;
    default: return std::nullopt;
  }
  std::uint32_t mode = 0;
  for (int i = 0; i < 9; ++i)
    if (perms[1 + i] != '-') mode |= 0400u >> i;
  e.mode = mode;
  if (all_digits(w[2])) e.owner = std::string(w[2]);
  auto size = number(w[4]);
  if (!size) return std::nullopt;
  e.size = *size;
  e.modified = unix_date(w[5], w[6], w[7], now_ms);
  if (!e.modified) return std::nullopt;
  if (e.link) {
    // The link's target is cut off and not kept. Only links get here, so a plain file called "a ->
    // b" keeps its full name.
    std::size_t arrow = rest.find(" -> ");
    if (arrow != std::string_view::npos) rest = rest.substr(0, arrow);
  }
  e.name = std::string(rest);
  return finish(std::move(e), dir);
}

std::optional<Entry> dos_line(std::string_view line, std::string_view dir) {
  std::string_view rest;
  // Four words are tried first, for a time like "03:04 PM". With "03:04PM" the fourth word already
  // belongs to the name, so the line is split again at three.
  auto w = words(line, 4, rest);
  if (w.size() < 3) return std::nullopt;
  std::string_view date = w[0], time = w[1];
  std::size_t next = 2;
  // "%I:%M %p" puts the half of the day in a word of its own.
  if (w.size() == 4 && (ascii_lower(w[2]) == "am" || ascii_lower(w[2]) == "pm") && time.size() <= 5) {
    next = 3;
  } else {
    w = words(line, 3, rest);
  }
  if (w.size() <= next || rest.empty()) return std::nullopt;
  std::string ampm = next == 3 ? ascii_lower(w[2]) : ascii_lower(time.size() > 2 ? time.substr(time.size() - 2) : "");
  // For a time of one character the subtraction wraps and substr takes it whole; ampm is empty
  // then, and the next check refuses the line.
  std::string_view hm = next == 3 ? time : time.substr(0, time.size() - 2);
  if (date.size() != 8 || date[2] != '-' || date[5] != '-' || (ampm != "am" && ampm != "pm")) return std::nullopt;
  auto mo = number(date.substr(0, 2)), d = number(date.substr(3, 2)), yy = number(date.substr(6, 2));
  std::size_t colon = hm.find(':');
  if (!mo || !d || !yy || colon == std::string_view::npos || hm.size() - colon != 3) return std::nullopt;
  auto h = number(hm.substr(0, colon)), mi = number(hm.substr(colon + 1));
  if (!h || !mi || *h < 1 || *h > 12 || colon > 2) return std::nullopt;
  // Twelve counts as zero before the half day is added: 12:30 AM is hour 0, 12:30 PM hour 12 and 3
  // PM hour 15.
  unsigned hour = static_cast<unsigned>(*h % 12) + (ampm == "pm" ? 12u : 0u);
  // POSIX %y: 69-99 are the 1900s, 00-68 the 2000s.
  int year = static_cast<int>(*yy) + (*yy >= 69 ? 1900 : 2000);
  Entry e;
  e.modified =
      utc_ms(year, static_cast<unsigned>(*mo), static_cast<unsigned>(*d), hour, static_cast<unsigned>(*mi), 0);
  if (!e.modified) return std::nullopt;
  std::string_view what = w[next];
  if (what == "<DIR>") {
    e.dir = true;
  } else {
    std::string digits;
    // Thousands separators go, so "1,234" reads as 1234. Other words in this column, such as
    // "<JUNCTION>", fail as numbers and drop the line.
    for (char c : what)
      if (c != ',') digits += c;
    auto n = number(digits);
    if (!n) return std::nullopt;
    e.size = *n;
  }
  // This form has no permission column, so its entries get all nine bits.
  e.mode = 0777;
  // DOS servers pad the columns.
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  e.name = std::string(rest);
  return finish(std::move(e), dir);
}

}  // namespace

// A fact line that fails is not tried in the other forms. Without facts the Unix form goes first,
// and its refusal, for whatever reason, hands the line to the DOS parser.
std::optional<Entry> ftp_entry_at(std::string_view line, std::string_view dir, bool use_mlst, std::int64_t now_ms) {
  if (use_mlst) return mlsd_line(line, dir);
  if (auto e = unix_line(line, dir, now_ms)) return e;
  return dos_line(line, dir);
}

std::optional<Entry> ftp_entry(std::string_view line, std::string_view dir, bool use_mlst) {
  // The clock is read anew for each line.
  auto now = chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
  return ftp_entry_at(line, dir, use_mlst, now);
}

}  // namespace ob
