// Asynchronous byte readers and writers that back ends read from and write to, and the copy loop between them.
#pragma once

#include "core/runtime.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace ob {

// A source of bytes borrowed by a back end for one call. Fails by throwing IoError, or an AppError that passes
// through every mapping unchanged.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual Task<std::size_t> read(std::span<char> buf) = 0;
};

// A sink of bytes borrowed by a back end for one call; fails like ByteReader.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes some of the bytes (at least one for a non-empty span) and answers how many.
  virtual Task<std::size_t> write(std::span<const char> bytes) = 0;
  virtual Task<void> flush() = 0;
  // The end-of-stream mark for a consumer on the other side; back ends never call it.
  virtual Task<void> shutdown() { co_return; }
};

// The bytes of a text that the caller keeps alive; nothing is copied.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : rest_(bytes) {}
  Task<std::size_t> read(std::span<char> buf) override;

 private:
  std::string_view rest_;
};

// One large SFTP answer or pipe chunk per step.
inline constexpr std::size_t copy_buffer_size = 0x40000;

// The steps of a copy, failing as copy_stream does: one read; all of bytes written; the flush.
Task<std::size_t> read_mapped(ByteReader& source, std::span<char> buf);
Task<void> write_whole(ByteWriter& sink, std::span<const char> bytes);
Task<void> flush_mapped(ByteWriter& sink);

// Copies until the reader ends, then flushes the writer (never shuts it down); answers the byte count.
// Failures come back as AppError: IoError through map_io_error, a carried AppError unchanged.
Task<std::uint64_t> copy_stream(ByteReader& source, ByteWriter& sink, std::size_t buffer_size = copy_buffer_size);

}  // namespace ob
