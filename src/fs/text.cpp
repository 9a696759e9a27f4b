// "fs_read" and "fs_write": a whole file as UTF-8 text for the editor, guarded against overwriting others' changes.
#include "core/text.h"
#include "fs/sessions.h"

namespace ob {

namespace {

AppError too_large() { return AppError::make("too_large").with_detail("limit", text_limit); }

// Collects a file in memory and stops it one byte past the limit, whatever size the back end reported.
class TextBuffer final : public ByteWriter {
 public:
  Task<std::size_t> write(std::span<const char> bytes) override {
    if (bytes_.size() + bytes.size() > text_limit) throw too_large();
    bytes_.append(bytes.data(), bytes.size());
    co_return bytes.size();
  }
  Task<void> flush() override { co_return; }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

void register_fs_text_commands(CommandTable& t) {
  t.add("fs_read", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto path = a.text("path");
    auto fs = fs_session(id);
    auto entry = co_await fs->stat(path);
    if (!entry) throw AppError::make("not_found");
    if (entry->size > text_limit) throw too_large();
    TextBuffer buffer;
    co_await fs->read_into(std::move(path), buffer);
    std::string& bytes = buffer.bytes();
    if (bytes.find('\0') != std::string::npos) throw AppError::make("binary_file");
    if (!is_valid_utf8(bytes)) throw AppError::make("not_utf8");
    OrderedJson out = OrderedJson::object();
    std::size_t size = bytes.size();
    out["text"] = std::move(bytes);
    out["modified"] = modified_to_json(entry->modified);
    out["size"] = size;
    co_return out;
  });
  t.add("fs_write", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto path = a.text("path");
    auto text = a.text("text");
    auto expected = a.opt_i64("expected");
    auto force = a.boolean("force");
    auto fs = fs_session(id);
    if (!force && expected) {
      auto entry = co_await fs->stat(path);
      if (entry && entry->modified && *entry->modified != *expected) throw AppError::make("changed");
    }
    MemoryReader source(text);
    co_await fs->write_from(path, source, text.size());
    auto after = co_await fs->stat(std::move(path));
    co_return after ? modified_to_json(after->modified) : OrderedJson();
  });
}

}  // namespace ob
