// Asynchronous byte readers and writers that back ends read from and write to, and the copy loop between them.
#pragma once

#include "core/runtime.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace ob {

// A buffer and the bytes at its start: a copy hands it from one side to the other instead of copying its bytes.
class Chunk {
 public:
  Chunk() = default;
  // Not zeroed: the bytes are read into it.
  explicit Chunk(std::size_t capacity)
      : bytes_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}
  Chunk(Chunk&& o) noexcept
      : bytes_(std::move(o.bytes_)), capacity_(std::exchange(o.capacity_, 0)), size_(std::exchange(o.size_, 0)) {}
  Chunk& operator=(Chunk&& o) noexcept {
    bytes_ = std::move(o.bytes_);
    capacity_ = std::exchange(o.capacity_, 0);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }
  std::span<char> room() { return {bytes_.get(), capacity_}; }
  std::span<const char> bytes() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // How much of the room holds bytes; never more than the capacity.
  void resize(std::size_t n) { size_ = n; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// A source of bytes borrowed by a back end for one call. Fails by throwing IoError, or an AppError that passes
// through every mapping unchanged.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual Task<std::size_t> read(std::span<char> buf) = 0;
  // The next bytes as a chunk, an empty one at the end. spare is a buffer the caller is done with (or none): the
  // default reads into it; a reader that holds its bytes in chunks hands those on and keeps spare for reuse.
  virtual Task<Chunk> read_chunk(Chunk spare);
};

// A sink of bytes borrowed by a back end for one call; fails like ByteReader.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes some of the bytes (at least one for a non-empty span) and answers how many.
  virtual Task<std::size_t> write(std::span<const char> bytes) = 0;
  // All of chunk's bytes; answers a buffer for the caller's next bytes (possibly none). The default writes them and
  // answers chunk itself; a writer that queues chunks keeps chunk and answers a spare of its own.
  virtual Task<Chunk> write_chunk(Chunk chunk);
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

// The steps of a copy, failing as copy_stream does: all of bytes written; the flush; the next chunk read (see
// read_chunk).
Task<void> write_whole(ByteWriter& sink, std::span<const char> bytes);
Task<void> flush_mapped(ByteWriter& sink);
Task<Chunk> read_chunk_mapped(ByteReader& source, Chunk spare);

// Copies until the reader ends, then flushes the writer (never shuts it down); answers the byte count.
// Failures come back as AppError: IoError through map_io_error, a carried AppError unchanged.
Task<std::uint64_t> copy_stream(ByteReader& source, ByteWriter& sink, std::size_t buffer_size = copy_buffer_size);

}  // namespace ob
