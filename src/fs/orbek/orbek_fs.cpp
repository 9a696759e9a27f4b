// The operations of the provider file back end: one or two API calls each.
#include "fs/orbek/orbek_fs.h"

#include "core/text.h"

namespace ob {

namespace {

// The answer body of a download as a byte source for copy_stream; read failures are already AppErrors.
class ResponseReader final : public ByteReader {
 public:
  explicit ResponseReader(http::Response& response) : response_(response) {}
  Task<std::size_t> read(std::span<char> buf) override { return response_.read_some(buf.data(), buf.size()); }

 private:
  http::Response& response_;
};

constexpr auto upload_timeout = std::chrono::seconds(21600);

}  // namespace

std::string OrbekFs::api_path(std::string_view suffix) const {
  return "/instances/" + id_ + "/files" + std::string(suffix);
}

Task<std::string> OrbekFs::home() const { co_return "/"; }

Task<std::vector<Entry>> OrbekFs::list(std::string path) const {
  auto answer = co_await api_call("GET", api_path(""), path_query(path), std::nullopt);
  auto entries = parse_orbek_listing(answer, path);
  sort_entries(entries);
  co_return entries;
}

Task<std::optional<Entry>> OrbekFs::stat(std::string path) const {
  std::string trimmed = trim_slashes(path);
  if (trimmed.empty()) {
    Entry root;
    root.path = "/";
    root.dir = true;
    co_return root;
  }
  auto slash = trimmed.rfind('/');
  std::string parent = slash == std::string::npos ? "/" : "/" + trimmed.substr(0, slash);
  // Split at the same slash as the parent: a backslash is part of a name here.
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::vector<Entry> entries;
  try {
    entries = co_await list(parent);
  } catch (const AppError& e) {
    if (e.code == "not_found" || e.code == "file_not_found") co_return std::nullopt;
    throw;
  }
  for (auto& e : entries)
    if (e.name == name) co_return std::move(e);
  co_return std::nullopt;
}

Task<void> OrbekFs::mkdir(std::string path) const {
  co_await api_call("POST", api_path("/directory"), {}, OrderedJson{{"path", trim_slashes(path)}});
}

Task<void> OrbekFs::rename(std::string from, std::string to) const {
  if (co_await stat(to)) fail("already_exists");
  co_await api_call("POST", api_path("/rename"), {},
                    OrderedJson{{"from", trim_slashes(from)}, {"to", trim_slashes(to)}});
}

Task<void> OrbekFs::remove_file(std::string path) const {
  // The root is never removed.
  if (trim_slashes(path).empty()) fail("invalid_name");
  co_await api_call("DELETE", api_path(""), path_query(path), std::nullopt);
}

Task<void> OrbekFs::remove_dir(std::string path) const { co_await remove_file(std::move(path)); }

Task<bool> OrbekFs::remove_tree(std::string path) const {
  co_await remove_file(std::move(path));
  co_return true;
}

Task<std::uint64_t> OrbekFs::read_into(std::string path, ByteWriter& sink) const {
  // No total time-out: a large download is bounded only by the client's limit per read.
  auto response = co_await api_send(ApiRequest{"GET", api_path("/download"), path_query(path), {}, std::nullopt});
  auto announced = response->content_length();
  ResponseReader body(*response);
  std::uint64_t total = 0;
  try {
    total = co_await copy_stream(body, sink);
  } catch (const AppError&) {
    // A body the server ended early is a short file, not a network failure.
    if (response->cut_short()) fail("connection_lost");
    throw;
  }
  if (announced && total != *announced) fail("connection_lost");
  co_return total;
}

Task<std::uint64_t> OrbekFs::write_from(std::string path, ByteReader& source, std::uint64_t size) const {
  if (size > max_upload_bytes_) throw AppError::make("too_large").with_detail("limit", max_upload_bytes_);
  ApiRequest request{"POST", api_path("/upload"), path_query(path), {}, upload_timeout};
  co_return co_await upload_stream(std::move(request), source, size);
}

std::uint64_t upload_limit_of(const OrderedJson& instance) {
  if (!instance.is_object()) return default_upload_limit;
  auto it = instance.find("max_upload_bytes");
  if (it == instance.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0) return default_upload_limit;
  return it->get<std::uint64_t>();
}

Task<std::shared_ptr<OrbekFs>> open_orbek_fs(std::string id) {
  check_id(id);
  auto instance = co_await api_get("/instances/" + id);
  co_return std::make_shared<OrbekFs>(std::move(id), upload_limit_of(instance));
}

}  // namespace ob
