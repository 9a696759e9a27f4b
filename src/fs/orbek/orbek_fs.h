// The file area of one provider instance, reached through the provider's HTTP file API.
#pragma once

#include "api/api_client.h"
#include "fs/backend.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

// Used when the instance record names no usable limit: 256 MiB.
inline constexpr std::uint64_t default_upload_limit = 0x10000000;

class OrbekFs final : public Backend {
 public:
  // id must have passed check_id: it goes into URL paths as it is.
  OrbekFs(std::string id, std::uint64_t max_upload_bytes) : id_(std::move(id)), max_upload_bytes_(max_upload_bytes) {}

  Task<std::string> home() const override;
  Task<std::vector<Entry>> list(std::string path) const override;
  Task<std::optional<Entry>> stat(std::string path) const override;
  Task<void> mkdir(std::string path) const override;
  Task<void> rename(std::string from, std::string to) const override;
  Task<void> remove_file(std::string path) const override;
  Task<void> remove_dir(std::string path) const override;
  Task<std::uint64_t> read_into(std::string path, ByteWriter& sink) const override;
  Task<std::uint64_t> write_from(std::string path, ByteReader& source, std::uint64_t size) const override;
  Task<bool> remove_tree(std::string path) const override;
  std::optional<std::uint64_t> max_upload_bytes() const override { return max_upload_bytes_; }
  bool is_local() const override { return false; }

  const std::string& id() const { return id_; }

 private:
  // "/instances/{id}/files" followed by suffix.
  std::string api_path(std::string_view suffix) const;

  std::string id_;
  std::uint64_t max_upload_bytes_;
};

// Opens the back end of an instance: checks the id, reads the instance record for its upload limit.
Task<std::shared_ptr<OrbekFs>> open_orbek_fs(std::string id);
// The "max_upload_bytes" member when it is an integer above 0 that fits 64 bits, else the default.
std::uint64_t upload_limit_of(const OrderedJson& instance);

// path without its leading and trailing slashes; backslashes are kept.
std::string trim_slashes(std::string_view path);
// ("path", trimmed path), or nothing for the root.
QueryPairs path_query(std::string_view path);

// The entries of a listing answer in the answer's order; unusable elements are left out, non-arrays give none.
std::vector<Entry> parse_orbek_listing(const OrderedJson& answer, std::string_view dir);
// An RFC 3339 date and time in Unix milliseconds (floored), or none when it does not parse.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// Streams size bytes of source as the body of request; answers the bytes taken from the source.
Task<std::uint64_t> upload_stream(ApiRequest request, ByteReader& source, std::uint64_t size);

}  // namespace ob
