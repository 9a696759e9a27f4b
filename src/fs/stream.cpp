// The copy loop shared by the local and remote back ends.
#include "fs/stream.h"

#include "core/error_map.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace ob {

Task<std::size_t> MemoryReader::read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  co_return n;
}

Task<Chunk> ByteReader::read_chunk(Chunk spare) {
  if (spare.capacity() == 0) spare = Chunk(copy_buffer_size);
  spare.resize(co_await read(spare.room()));
  co_return spare;
}

Task<Chunk> ByteWriter::write_chunk(Chunk chunk) {
  co_await write_whole(*this, chunk.bytes());
  co_return chunk;
}

namespace {

// Runs one step of the copy and turns a thrown IoError into its AppError.
template <class T>
Task<T> mapped(Task<T> step) {
  try {
    co_return co_await std::move(step);
  } catch (const IoError& e) {
    throw map_io_error(e);
  }
}

Task<void> mapped(Task<void> step) {
  try {
    co_await std::move(step);
  } catch (const IoError& e) {
    throw map_io_error(e);
  }
}

Task<Chunk> write_chunk_mapped(ByteWriter& sink, Chunk chunk) { return mapped(sink.write_chunk(std::move(chunk))); }

}  // namespace

Task<void> write_whole(ByteWriter& sink, std::span<const char> bytes) {
  while (!bytes.empty()) {
    std::size_t taken = co_await mapped(sink.write(bytes));
    if (taken == 0) throw map_io_error(io_error(IoKind::other, "failed to write whole buffer"));
    bytes = bytes.subspan(std::min(taken, bytes.size()));
  }
}

Task<void> flush_mapped(ByteWriter& sink) { return mapped(sink.flush()); }

Task<Chunk> read_chunk_mapped(ByteReader& source, Chunk spare) { return mapped(source.read_chunk(std::move(spare))); }

Task<std::uint64_t> copy_stream(ByteReader& source, ByteWriter& sink, std::size_t buffer_size) {
  // One buffer goes back and forth; a pipe on either side swaps it for its own, so no byte is copied here.
  Chunk buffer(buffer_size);
  std::uint64_t total = 0;
  for (;;) {
    buffer = co_await read_chunk_mapped(source, std::move(buffer));
    if (buffer.empty()) break;
    total += buffer.size();
    buffer = co_await write_chunk_mapped(sink, std::move(buffer));
  }
  co_await flush_mapped(sink);
  co_return total;
}

}  // namespace ob
