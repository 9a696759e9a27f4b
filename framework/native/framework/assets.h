// The embedded front end: a table of Brotli-compressed files, their lookup and the page policy header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct AssetEntry {
  std::string_view path;        // "/index.html", "/assets/index-XXXXXXXX.js"
  std::string_view compressed;  // one Brotli stream
};

struct AssetTable {
  std::vector<AssetEntry> entries;        // sorted by path
  std::vector<std::string_view> digests;  // "'sha256-…'" of every script, ascending
};

struct ServedAsset {
  std::string path;  // the table key that matched
  std::string content_type;
  std::string bytes;
  bool html = false;
};

// Finds the file for a request path: the path itself, then ".html", "/index.html", and "index.html" last.
std::optional<ServedAsset> lookup_asset(const AssetTable& table, std::string_view request_path);

std::string content_type_for(std::string_view path);

// The policy for a served page: "script-src" gains the script digests after its own sources.
std::string page_policy(std::string_view policy, const std::vector<std::string_view>& digests);

// Undoes percent-encoding; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace fw
