// One file's copy through a bounded in-memory pipe under the shared copy slots, and the progress ticker.
#include "transfer/job.h"

#include "store/store.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ob {

namespace {

using namespace std::chrono_literals;

// 4 chunks of at most 256 KiB queued: the reader runs at most 1 MiB ahead of the writer. Chunks go through whole;
// bytes written as a span are copied into chunks of their own.
constexpr std::size_t pipe_chunk = 256 * 1024;
constexpr std::size_t pipe_chunks = 4;
// Emptied chunks wait here for the writer's next bytes: a fresh buffer per chunk costs its page faults.
constexpr std::size_t pipe_spares = pipe_chunks + 2;

[[noreturn]] void pipe_failed(const boost::system::error_code& ec) {
  // The other side has gone: the copy cannot be complete.
  if (ec == asio::experimental::error::channel_closed) throw AppError::make("connection_lost");
  throw boost::system::system_error(ec);
}

// An empty chunk marks the end of the data; closing the channel tells the writer that nobody reads any more.
class BytePipe {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;
  explicit BytePipe(asio::any_io_executor ex) : channel_(ex, pipe_chunks) {}

  // Buffers the read end is done with, for the write end's next bytes; both ends run on their own strands.
  class Spares {
   public:
    void put(Chunk chunk) {
      if (chunk.capacity() == 0) return;
      std::lock_guard lock(mutex_);
      if (spares_.size() < pipe_spares) spares_.push_back(std::move(chunk));
    }
    // One of at least min bytes, or none.
    Chunk take(std::size_t min) {
      std::lock_guard lock(mutex_);
      while (!spares_.empty()) {
        Chunk chunk = std::move(spares_.back());
        spares_.pop_back();
        if (chunk.capacity() >= min) return chunk;
      }
      return Chunk();
    }

   private:
    std::mutex mutex_;
    std::vector<Chunk> spares_;
  };

  class WriteEnd final : public ByteWriter {
   public:
    WriteEnd(Channel& c, Spares& spares) : channel_(c), spares_(spares) {}
    Task<std::size_t> write(std::span<const char> bytes) override {
      std::size_t n = std::min(bytes.size(), pipe_chunk);
      if (n == 0) co_return 0;
      Chunk chunk = spares_.take(n);
      if (chunk.capacity() == 0) chunk = Chunk(std::max(n, pipe_chunk));
      std::memcpy(chunk.room().data(), bytes.data(), n);
      chunk.resize(n);
      co_await send(std::move(chunk));
      co_return n;
    }
    Task<Chunk> write_chunk(Chunk chunk) override {
      if (chunk.empty()) co_return chunk;
      std::size_t capacity = chunk.capacity();
      co_await send(std::move(chunk));
      co_return spares_.take(capacity);
    }
    // The source has handed on its last byte: the target may finish (flush, rename) while the source still
    // closes its file.
    Task<void> flush() override { co_await shutdown(); }
    Task<void> shutdown() override {
      if (ended_) co_return;
      ended_ = true;
      co_await send(Chunk());
    }

   private:
    // Without a wait while there is room: every wait is a trip through the run time.
    Task<void> send(Chunk chunk) {
      if (channel_.try_send(boost::system::error_code{}, std::move(chunk))) co_return;
      // A refused try_send leaves the chunk as it was.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(chunk),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) pipe_failed(ec);
    }
    Channel& channel_;
    Spares& spares_;
    bool ended_ = false;
  };

  // Counts every delivered byte into the job and into the copy's own counter. A source that ends before its
  // announced size or runs past it fails the writer before the target takes the file as complete.
  class CountingReader final : public ByteReader {
   public:
    CountingReader(Channel& c, Spares& spares, TransferJob& job, std::uint64_t& counted, std::uint64_t size,
                   std::function<void()> at_end)
        : channel_(c), spares_(spares), job_(job), counted_(counted), size_(size), at_end_(std::move(at_end)) {}
    // Waits for one chunk, then takes whatever other chunks are already queued, up to the whole buffer.
    Task<std::size_t> read(std::span<char> buf) override {
      if (pos_ == chunk_.size() && !ended_ && !buf.empty()) take(co_await receive());
      std::size_t n = 0;
      for (;;) {
        std::size_t step = std::min(buf.size() - n, chunk_.size() - pos_);
        if (step) std::memcpy(buf.data() + n, chunk_.bytes().data() + pos_, step);
        pos_ += step;
        n += step;
        if (n == buf.size() || ended_) break;
        auto next = try_receive();
        if (!next) break;
        take(std::move(*next));
      }
      counted(n);
      co_return n;
    }
    // The next chunk as it came; bytes left over from read() come first.
    Task<Chunk> read_chunk(Chunk spare) override {
      if (pos_ < chunk_.size()) co_return co_await ByteReader::read_chunk(std::move(spare));
      spares_.put(std::move(spare));
      spares_.put(std::exchange(chunk_, Chunk()));
      pos_ = 0;
      if (ended_) co_return Chunk();
      auto next = try_receive();
      Chunk chunk = next ? std::move(*next) : co_await receive();
      check(chunk);
      counted(chunk.size());
      co_return chunk;
    }

   private:
    Task<Chunk> receive() {
      auto [ec, chunk] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) pipe_failed(ec);
      co_return std::move(chunk);
    }
    std::optional<Chunk> try_receive() {
      boost::system::error_code ec;
      std::optional<Chunk> next;
      channel_.try_receive([&](boost::system::error_code e, Chunk chunk) {
        ec = e;
        next = std::move(chunk);
      });
      if (ec) pipe_failed(ec);
      return next;
    }
    void take(Chunk chunk) {
      check(chunk);
      spares_.put(std::exchange(chunk_, std::move(chunk)));
      pos_ = 0;
    }
    // Holds a chunk against the announced size; an empty one is the end.
    void check(const Chunk& chunk) {
      if (chunk.empty()) {
        ended_ = true;
        if (received_ != size_) incomplete(received_);
        if (at_end_) at_end_();
      }
      received_ += chunk.size();
      if (received_ > size_) incomplete(received_);
    }
    void counted(std::size_t n) {
      job_.bytes_done += n;
      counted_ += n;
    }
    [[noreturn]] void incomplete(std::uint64_t arrived) const {
      throw AppError::with_source("connection_lost",
                                  std::to_string(arrived) + " of " + std::to_string(size_) + " bytes arrived");
    }
    Channel& channel_;
    Spares& spares_;
    TransferJob& job_;
    std::uint64_t& counted_;
    std::uint64_t size_;
    std::function<void()> at_end_;
    std::uint64_t received_ = 0;
    Chunk chunk_;
    std::size_t pos_ = 0;
    bool ended_ = false;
  };

  Channel channel_;
  Spares spares_;
};

AsyncSemaphore& transfer_slots() {
  // Sized once: a changed setting applies after a restart.
  static AsyncSemaphore slots(runtime_executor(), slot_count(load_settings().parallel));
  return slots;
}

class SlotGuard {
 public:
  explicit SlotGuard(AsyncSemaphore& s) : slots_(s) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { release(); }
  void release() {
    if (std::exchange(held_, false)) slots_.release();
  }

 private:
  AsyncSemaphore& slots_;
  bool held_ = true;
};

// "newer": only a source newer in whole seconds replaces the target; where a time is unknown it is replaced.
bool target_is_current(const Entry& source, const Entry& target) {
  if (!source.modified || !target.modified) return false;
  return *target.modified / 1000 >= *source.modified / 1000;
}

// The target is the source itself under another name (two sessions to one server, a linked folder): writing
// would destroy what is read.
Task<bool> target_is_source(const Backend& source, const Backend& target, const CopyItem& item) {
  std::string server = source.server_key();
  if (server.empty() || server != target.server_key()) co_return false;
  std::optional<std::string> there = co_await target.file_identity(item.target);
  if (!there) co_return false;
  co_return there == co_await source.file_identity(item.source.path);
}

Task<std::uint64_t> pump_source(const Backend& source, const std::string& path, ByteWriter& pipe) {
  std::uint64_t n = co_await source.read_into(path, pipe);
  co_await pipe.shutdown();
  co_return n;
}

Task<std::uint64_t> drain_into(const Backend& target, const std::string& path, ByteReader& pipe,
                               BytePipe::Channel& channel, std::uint64_t size) {
  std::uint64_t n = co_await target.write_from(path, pipe, size);
  channel.close();
  co_return n;
}

// Runs both sides together; the first failure in time cancels the other side and is the result (the other
// side's own failure is then only the echo of that cancellation).
Task<std::pair<std::uint64_t, std::uint64_t>> both_sides(Task<std::uint64_t> reader, Task<std::uint64_t> writer) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, read_error, read, write_error, written] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(reader), asio::deferred),
                                                       asio::co_spawn(ex, std::move(writer), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  std::exception_ptr first = order[0] == 0 ? read_error : write_error;
  if (!first) first = read_error ? read_error : write_error;
  if (first) std::rethrow_exception(first);
  co_return std::pair{read, written};
}

}  // namespace

std::size_t slot_count(std::uint64_t parallel) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(parallel, 1, 8));
}

Task<void> copy_file(TransferJob& job, const Backend& source, const Backend& target, const CopyItem& item,
                     Conflict rule) {
  AsyncSemaphore& slots = transfer_slots();
  co_await slots.acquire();
  SlotGuard held(slots);

  if (rule != Conflict::overwrite) {
    std::optional<Entry> existing = co_await target.stat(item.target);
    if (existing && (rule == Conflict::skip || target_is_current(item.source, *existing))) {
      job.bytes_done += item.source.size;
      count_skipped(job);
      co_return;
    }
  }
  if (auto limit = target.max_upload_bytes(); limit && item.source.size > *limit)
    throw AppError::make("too_large").with_detail("limit", *limit);
  if (co_await target_is_source(source, target, item)) throw AppError::make("into_itself");

  std::shared_ptr<void> within;
  if (&source == &target) within = co_await target.enter_copy_within();
  std::uint64_t counted = 0;
  BytePipe pipe(co_await asio::this_coro::executor);
  BytePipe::WriteEnd write_end(pipe.channel_, pipe.spares_);
  // A local target only puts the file on the disk once it has every byte, a remote one waits for the answers to
  // its last writes and renames: those waits hold no slot, so the next copies run meanwhile (and the flushes of
  // many local files go together).
  std::function<void()> at_end;
  if (target.finishes_without_slot()) at_end = [&held] { held.release(); };
  BytePipe::CountingReader read_end(pipe.channel_, pipe.spares_, job, counted, item.source.size, std::move(at_end));
  try {
    auto [read, written] =
        co_await both_sides(pump_source(source, item.source.path, write_end),
                            drain_into(target, item.target, read_end, pipe.channel_, item.source.size));
    if (read != written) throw AppError::make("connection_lost");
  } catch (...) {
    // A failed file adds nothing to the job's bytes.
    job.bytes_done -= counted;
    throw;
  }
  count_done(job);
}

Task<void> progress_ticker(std::shared_ptr<TransferJob> job) {
  // The queued job was announced with both at 0; only a change is worth another event.
  std::uint64_t last_bytes = 0;
  std::uint64_t last_files = 0;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    TransferInfo info = job_snapshot(*job);
    if (info.bytes_done != last_bytes || info.files_done != last_files) {
      last_bytes = info.bytes_done;
      last_files = info.files_done;
      emit_record(info);
    }
    tick.expires_after(250ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace ob
