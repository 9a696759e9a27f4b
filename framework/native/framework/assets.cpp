// Asset lookup with the page fall-backs, content types and the policy header of served pages.
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace fw {

namespace {

// Binary search, so the table's entries must be sorted by path in plain byte order; an unsorted
// table would make existing paths look absent. The result points into the table and lives only as
// long as its entries do.
const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  return it != table.entries.end() && it->path == key ? &*it : nullptr;
}

// Unpacks a whole Brotli stream through a 64 KiB buffer. The decoder gets all its input up front,
// so a request for more input means a truncated stream; it ends the loop and yields nullopt, just
// as corrupt data does.
std::optional<std::string> decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out now holds the unused room, so the difference is what this round wrote.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes each escape once: "%2F" gives 2 * 16 + 15 = 47, a slash. A "+" stays as it is, and a
// cut-off or non-hex escape rejects the whole text.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".map", "application/json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot in a directory name is no extension: "/v1.2/readme" has its last dot at 3 but its last
  // slash at 5. The match is case-sensitive.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [suffix, type] : types)
      if (ext == suffix) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> lookup_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Makes "/docs/" look up like "/docs", and turns "/" into the empty path that becomes index.html
  // below.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::optional<std::string> decoded = percent_decode(raw);
  if (!decoded) return std::nullopt;
  std::string path = *decoded;
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // The order decides which file wins: "/docs" tries "/docs", "/docs.html", "/docs/index.html" and
  // finally the start page, so an unknown path, even a script's, is answered with "/index.html" if
  // the table has it.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    const AssetEntry* entry = find_entry(table, key);
    if (!entry) continue;
    std::optional<std::string> bytes = decompress(entry->compressed);
    // An entry that does not unpack ends the lookup instead of passing to the next candidate.
    if (!bytes) return std::nullopt;
    // Typed by the key found, not the request, so "/docs" served from "/docs.html" is HTML.
    std::string type = content_type_for(key);
    bool html = type == "text/html";
    return ServedAsset{key, html ? "text/html; charset=utf-8" : type, std::move(*bytes), html};
  }
  return std::nullopt;
}

// Copies the policy, adding the digests verbatim to script-src; without that directive they are
// dropped.
std::string page_policy(std::string_view policy, const std::vector<std::string_view>& digests) {
  std::string out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    std::string_view directive = policy.substr(start, end == std::string_view::npos ? policy.npos : end - start);
    if (!out.empty()) out += "; ";
    out += directive;
    // Compares the full name up to the first space, so "script-src-elem" gets no digests.
    if (directive.substr(0, directive.find(' ')) == "script-src")
      for (std::string_view d : digests) (out += ' ') += d;
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return out;
}

}  // namespace fw
