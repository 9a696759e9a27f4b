// An SFTP version 3 client on one SSH channel: requests matched to answers by id, a time-out per request, the
// server's limits, and pipelined whole-file reads and writes.
#pragma once

#include "core/runtime.h"
#include "fs/sftp/wire.h"
#include "ssh/channel.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ob::sftp {

struct Link;

// The server's limits; 0 where it announced none.
struct Limits {
  std::uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;
};

struct NameEntry {
  std::string name;
  Attrs attrs;
};

// One answer: its message number and the bytes after the request id.
struct Reply {
  std::uint8_t type = 0;
  std::string body;
};

// A request on the wire; dropping it forgets the answer.
class Pending {
 public:
  Pending(std::shared_ptr<Link> link, std::uint32_t id, std::shared_ptr<OneShot<Reply>> slot);
  Pending(Pending&& o) noexcept = default;
  Pending& operator=(Pending&&) = delete;
  ~Pending();
  // The answer, or Failure: the server silent for 30 s since the later of the sending and its last packet, or the
  // session ended.
  Task<Reply> reply();

 private:
  std::shared_ptr<Link> link_;
  std::uint32_t id_;
  std::shared_ptr<OneShot<Reply>> slot_;
};

class Client;

// An open file or directory handle; dropped unclosed, it is closed in the background.
class Handle {
 public:
  Handle(std::shared_ptr<Client> client, std::string id) : client_(std::move(client)), id_(std::move(id)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  const std::string& id() const { return id_; }
  Client& client() const { return *client_; }
  // Sends the CLOSE without waiting for its answer: requests sent before it are still answered.
  Task<void> send_close();
  // Sends the CLOSE unless sent, and waits for its answer.
  Task<void> close();

 private:
  std::shared_ptr<Client> client_;
  std::string id_;
  bool closed_ = false;
  std::optional<Pending> closing_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // INIT, VERSION and the limits request; fails with Failure.
  static Task<std::shared_ptr<Client>> start(std::shared_ptr<ssh::Channel> channel);
  explicit Client(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  ~Client();

  Task<std::string> realpath(std::string path);
  Task<Attrs> stat(std::string path);
  Task<Attrs> lstat(std::string path);
  Task<void> mkdir(std::string path);
  Task<void> rename(std::string from, std::string to);
  Task<void> remove(std::string path);
  Task<void> rmdir(std::string path);
  Task<void> setstat(std::string path, Attrs attrs);
  // Replaces an existing target in one step; only where the server announced "posix-rename@openssh.com".
  Task<void> posix_rename(std::string from, std::string to);
  bool offers_posix_rename() const { return posix_rename_; }
  // OPENDIR, READDIR until end of file, CLOSE.
  Task<std::vector<NameEntry>> read_dir(std::string path);
  Task<std::unique_ptr<Handle>> open(std::string path, std::uint32_t pflags);

  // Sends one request; the packet gets the id after its message number.
  Task<Pending> send(std::uint8_t type, std::string payload);
  // The same with the payload in two parts: a WRITE's data is copied once, into the packet.
  Task<Pending> send(std::uint8_t type, std::string_view head, std::string_view tail);
  // Sends one request whose answer is a status, and fails unless it is OK.
  Task<void> call(std::uint8_t type, std::string payload);
  const Limits& limits() const { return limits_; }
  // Whether uploads wait for the channel's window rather than for the link: what the server's window lets travel in
  // one round trip (the quickest answer so far) is less than a channel moves when it never waits.
  bool window_bound() const;
  std::size_t read_length() const;
  std::size_t write_length(std::size_t handle_size) const;
  void handle_closed();

 private:
  Task<std::unique_ptr<Handle>> open_handle(std::uint8_t type, std::string payload, const char* limit_text);

  std::shared_ptr<Link> link_;
  Limits limits_;
  bool posix_rename_ = false;
};

// Fails unless the answer is the status OK.
void expect_ok(const Reply& reply);

// Requests kept in flight by a file stream.
inline constexpr std::size_t requests_in_flight = 16;

// Reads a file from the start with up to requests_in_flight READs ahead, asking no further than the size an FSTAT
// sent together with the first READ tells (one READ past it finds the end). Short answers are asked for again,
// except one that ends at or past that size: the file ends there.
class FileReadStream {
 public:
  explicit FileReadStream(Handle& handle) : handle_(handle) {}
  // Copies the next bytes into buf, as many as are there and fit; 0 at the end of the file.
  Task<std::size_t> next(std::span<char> buf);

 private:
  struct Request {
    std::uint64_t offset;
    std::uint32_t length;
    Pending pending;
  };
  Task<void> ask(std::uint64_t offset, std::uint32_t length, bool front);
  Task<void> start(std::uint32_t chunk);
  Handle& handle_;
  std::deque<Request> flight_;
  std::uint64_t next_offset_ = 0;
  bool started_ = false;
  std::optional<std::uint64_t> size_;
  bool eof_ = false;
  std::string answer_;      // the last DATA answer
  std::string_view ready_;  // its data not yet handed out
};

// A second handle on a file being written, opened on a channel of its own while the writes go on; the write stream
// takes it once it is there.
class SecondHandle {
 public:
  void offer(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> take();

 private:
  std::mutex m_;
  std::unique_ptr<Handle> handle_;
};

// Writes a file from the start in WRITEs of the largest size the server takes, keeping up to 4 MiB of them
// unanswered per channel. With a second handle the WRITEs go to the two handles in turn: two channels' windows
// carry the file, each its own ranges.
class FileWriteStream {
 public:
  explicit FileWriteStream(Handle& handle, std::shared_ptr<SecondHandle> second = nullptr);
  Task<void> write(std::string_view bytes);
  // Sends what is held back, without waiting.
  Task<void> send_held();
  // Sends what is held back, an FSETSTAT of the permissions when given and the CLOSEs behind the writes, then waits
  // for every answer: the end of a file costs one round trip. Fails when a write or a close failed; answers whether
  // the permissions were set.
  Task<bool> close(std::optional<std::uint32_t> permissions);

 private:
  struct Written {
    Pending pending;
    std::size_t bytes;
  };
  struct Lane {
    Handle* handle = nullptr;
    std::deque<Written> flight;
    std::size_t in_flight = 0;
  };
  Task<void> send_piece(std::string_view piece);
  static Task<void> settle_oldest(Lane& lane);
  Handle& handle_;
  std::shared_ptr<SecondHandle> second_;
  std::unique_ptr<Handle> second_handle_;
  std::array<Lane, 2> lanes_;  // the first handle's, then the second's once taken
  std::size_t lane_count_ = 1;
  std::uint64_t pieces_sent_ = 0;
  std::span<Lane> lanes() { return {lanes_.data(), lane_count_}; }
  std::uint64_t offset_ = 0;
  std::string held_;  // less than one WRITE's worth
};

}  // namespace ob::sftp
