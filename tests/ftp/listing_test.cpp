// Listing lines as servers send them, and the entries they give.
#include "fs/ftp/listing.h"
#include "fs/paths.h"

#include <gtest/gtest.h>

using namespace ob;

namespace {

// 2024-06-15 12:00:00 UTC
constexpr std::int64_t now_ms = 1718452800000;
constexpr std::int64_t day_ms = 86400000;

struct Case {
  const char* line;
  bool mlst;
  bool kept;
  const char* name = "";
  bool dir = false;
  bool link = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified = std::nullopt;
  std::uint32_t mode = 0;
  std::optional<std::string> owner = std::nullopt;
};

const Case cases[] = {
    // Fact lines
    {"type=file;size=12;modify=20240101120000;unix.mode=0644;unix.uid=1000;unix.gid=5; a.txt", true, true, "a.txt",
     false, false, 12, 1704110400000, 0644, "1000"},
    {"Type=DIR;Modify=20240101120000;Perm=el; sub", true, true, "sub", true, false, 0, 1704110400000, 0},
    {"type=file;size=3; name with  spaces", true, true, "name with  spaces", false, false, 3, std::nullopt, 0},
    // A fact value this client does not know leaves its field empty; the entry stays.
    {"type=OS.unix=slink:/x;size=3; l", true, true, "l", false, true, 3, std::nullopt, 0},
    {"type=OS.unix=symlink;size=9;UNIX.mode=0777;UNIX.owner=1000; l", true, true, "l", false, true, 9, std::nullopt,
     0777, "1000"},
    {"type=link;size=3; l", true, true, "l", false, true, 3, std::nullopt, 0},
    {"type=OS.unix=blockdev;size=3; odd", true, true, "odd", false, false, 3, std::nullopt, 0},
    {"type=file;size=3;UNIX.ownername=www; named", true, true, "named", false, false, 3, std::nullopt, 0, "www"},
    {"type=cdir;modify=20240101120000; .", true, false},
    {"TYPE=PDir; ..", true, false},
    {"type=file;size=1; type=cdir-looking", true, true, "type=cdir-looking", false, false, 1, std::nullopt, 0},
    {"type=file;size=1;modify=20240101120000.123; frac", true, true, "frac", false, false, 1, 1704110400000, 0},
    {"type=file;size=1;modify=2024010112000x; badtime", true, true, "badtime", false, false, 1, std::nullopt, 0},
    {"type=file;size=1;unix.mode=rw; badmode", true, true, "badmode", false, false, 1, std::nullopt, 0},
    {"type=file;size=x1;unix.uid=nobody; odd", true, true, "odd", false, false, 0, std::nullopt, 0},
    {"type=file;size=4; semi;colon; name.txt", true, true, "semi;colon; name.txt", false, false, 4, std::nullopt, 0},
    {"type=file;size=1;modify=19700101000000; epoch", true, true, "epoch", false, false, 1, std::nullopt, 0},
    {"size=1; untyped", true, false},
    {"type=file;size=1; a/b", true, true, "a/b", false, false, 1, std::nullopt, 0},  // no path: not a name
    // Unix lines
    {"total 12", false, false},
    {"-rw-r--r--    1 1000     1000         4096 Jan 02  2023 report.pdf", false, true, "report.pdf", false, false,
     4096, 1672617600000, 0644, "1000"},
    {"drwxr-xr-x    2 ftp      ftp          4096 Jun 14 10:30 docs", false, true, "docs", true, false, 0,
     now_ms - day_ms - 90 * 60000, 0755},
    {"-rw-r--r--    1 ftp      ftp             1 Dec 24 10:00 old", false, true, "old", false, false, 1, 1703412000000,
     0644},
    {"lrwxrwxrwx    1 0        0               7 Jan 02  2023 a -> b", false, true, "a", false, true, 7, 1672617600000,
     0777, "0"},
    {"-rwsr-xr-T    1 0        0               1 Jan 02  2023 sticky", false, true, "sticky", false, false, 1,
     1672617600000, 0755, "0"},
    {"-rw-r--r--    1 0        0               1 Jan 02  2023  lead", false, true, " lead", false, false, 1,
     1672617600000, 0644, "0"},
    {"drwxr-xr-x    2 0        0            4096 Jan 02  2023 .", false, false},
    {"drwxr-xr-x    2 0        0            4096 Jan 02  2023 ..", false, false},
    {"-rw-r--r--    1 0        0               1 Jan 01  1970 old70", false, true, "old70", false, false, 1,
     std::nullopt, 0644, "0"},
    {"prw-r--r--    1 0        0               1 Jan 02  2023 fifo", false, false},
    // DOS lines
    {"06-14-24  03:04PM       <DIR>          My Docs", false, true, "My Docs", true, false, 0, 1718377440000, 0777},
    {"01-02-99  11:00 AM            1,234 old.txt", false, true, "old.txt", false, false, 1234, 915274800000, 0777},
    {"13-02-24  11:00AM            1 bad", false, false},
    {"garbage", false, false},
};

TEST(FtpListing, LinesGiveTheirEntries) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = ftp_entry_at(c.line, "/dir", c.mlst, now_ms);
    ASSERT_EQ(e.has_value(), c.kept);
    if (!e) continue;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->path, is_valid_name(c.name) ? std::string("/dir/") + c.name : "");
    EXPECT_EQ(e->dir, c.dir);
    EXPECT_EQ(e->link, c.link);
    EXPECT_EQ(e->size, c.size);
    EXPECT_EQ(e->modified, c.modified);
    EXPECT_EQ(e->mode, c.mode);
    EXPECT_EQ(e->owner, c.owner);
  }
}

}  // namespace
