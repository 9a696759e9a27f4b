// Asset lookup with its fall-backs and content types, and the policy header of served pages.
#include "framework/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

namespace {

// Checks asset lookup against a small table, content types by extension, and the digests added to
// a page policy. The AssetLookup fixture packs each body with Brotli through this function and
// fills the table; its tests then compare what lookup returns with the unpacked originals.
std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the room available and comes back as the bytes written, to which the buffer is then
  // cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

class AssetLookup : public ::testing::Test {
 protected:
  AssetLookup() {
    for (const auto& [path, body] : files) {
      packed.push_back(compress(body));
      table.entries.push_back({path, packed.back()});
    }
  }
  // The paths are listed in ascending byte order and enter the table that way. The font's explicit
  // length of 6 keeps the zero byte, at which a plain literal would end.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/assets/dist-Bspb51il.js", "export const core = 1;"},
      {"/assets/geist-400-gapTbOY8.woff2", std::string("wOF2\0\1", 6)},
      {"/assets/index-C6M0arCb.css", "body{}"},
      {"/assets/index-VZvZ304e.js", std::string(100000, 'x')},
      {"/docs/index.html", "<p>docs</p>"},
      {"/index.html", "<!doctype html><div id=root></div>"},
  };
  // A deque leaves earlier strings where they are when it grows, so a table entry that refers to
  // one stays valid; a vector could move them.
  std::deque<std::string> packed;
  fw::AssetTable table;
};

TEST_F(AssetLookup, ServesFilesAndFallsBackToTheEntryPage) {
  // "/docs" finds its own index page, "%2D" is decoded to a hyphen, and unmatched paths, even a
  // missing script, get the entry page as HTML.
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/index", "/index.html", "text/html; charset=utf-8"},
      {"/settings", "/index.html", "text/html; charset=utf-8"},
      {"/assets/", "/index.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      {"/assets/index-VZvZ304e.js", "/assets/index-VZvZ304e.js", "text/javascript"},
      {"/assets/index%2DVZvZ304e.js", "/assets/index-VZvZ304e.js", "text/javascript"},
      {"/assets/index-C6M0arCb.css", "/assets/index-C6M0arCb.css", "text/css"},
      {"/assets/geist-400-gapTbOY8.woff2", "/assets/geist-400-gapTbOY8.woff2", "font/woff2"},
      {"/assets/missing.js", "/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto served = fw::lookup_asset(table, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->html, std::string_view(c.type).starts_with("text/html")) << c.request;
    for (const auto& [path, body] : files) {
      if (path == c.served) {
        EXPECT_EQ(served->bytes, body) << c.request;
      }
    }
  }
}

TEST_F(AssetLookup, BrokenEscapesAndAnEmptyTableFindNothing) {
  // "%zz" is not hexadecimal and "%4" is cut short. Neither falls back to the entry page, unlike a
  // well-formed path that matches nothing.
  EXPECT_FALSE(fw::lookup_asset(table, "/assets/%zz.js"));
  EXPECT_FALSE(fw::lookup_asset(table, "/assets/%4"));
  EXPECT_FALSE(fw::lookup_asset(fw::AssetTable{}, "/"));
}

TEST(ContentTypes, FollowTheExtension) {
  EXPECT_EQ(fw::content_type_for("/a/b.svg"), "image/svg+xml");
  EXPECT_EQ(fw::content_type_for("/a/b.json"), "application/json");
  // The dot belongs to a directory, so the last segment has no extension and the generic type
  // applies.
  EXPECT_EQ(fw::content_type_for("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(fw::content_type_for("/noext"), "application/octet-stream");
}

TEST(PagePolicy, AddsScriptDigestsToScriptSourcesOnly) {
  std::string policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";
  std::vector<std::string_view> digests = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(fw::page_policy(policy, digests),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; "
            "object-src 'none'");
  // Without digests the policy must come back unchanged.
  EXPECT_EQ(fw::page_policy(policy, {}), policy);
}

}  // namespace
