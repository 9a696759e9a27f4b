// The back end of a saved FTP host: a pool of logged-in control connections and the file operations on it.
#pragma once

#include "fs/backend.h"
#include "store/records.h"

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace ob {

class FtpClient;
class Verifier;

class FtpFs final : public Backend {
 public:
  // host's port must already be resolved.
  explicit FtpFs(Host host);
  ~FtpFs() override;

  // Connects the first control connection and asks the server's features; fails like any connect.
  Task<void> open();
  bool uses_mlst() const { return use_mlst_; }

  Task<std::string> home() const override;
  Task<std::vector<Entry>> list(std::string path) const override;
  Task<std::vector<Entry>> list_with_unusable(std::string path) const override;
  Task<std::optional<Entry>> stat(std::string path) const override;
  Task<void> mkdir(std::string path) const override;
  Task<void> rename(std::string from, std::string to) const override;
  Task<void> remove_file(std::string path) const override;
  Task<void> remove_dir(std::string path) const override;
  Task<void> chmod(std::string path, std::uint32_t mode) const override;
  Task<std::uint64_t> read_into(std::string path, ByteWriter& sink) const override;
  // In place: servers differ too much in how they rename over a file.
  Task<std::uint64_t> write_from(std::string path, ByteReader& source, std::uint64_t size) const override;
  std::string server_key() const override;
  // One copy within the session at a time, so that its writer finds a connection while its reader holds one even
  // when the server takes only two; none when it takes only one.
  Task<std::shared_ptr<void>> enter_copy_within() const override;
  // The path itself: FTP cannot resolve links.
  Task<std::optional<std::string>> file_identity(std::string path) const override;

  class Pooled;

 private:
  Task<Pooled> acquire() const;
  void release(Pooled& connection) const;
  Task<std::unique_ptr<FtpClient>> connect() const;
  Task<std::unique_ptr<FtpClient>> open_connection() const;
  Task<std::unique_ptr<FtpClient>> open_once() const;
  // Runs a few commands on one pooled connection, keeping it for errors the server reported.
  Task<void> on_connection(std::function<Task<void>(FtpClient&)> body) const;

  Host host_;
  std::shared_ptr<Verifier> verifier_;
  std::shared_ptr<asio::ssl::context> tls_;
  mutable AsyncMutex password_lock_;
  mutable std::optional<std::string> password_;
  mutable std::mutex idle_lock_;
  mutable std::vector<std::unique_ptr<FtpClient>> idle_;
  mutable AsyncSemaphore permits_;
  // Copies from this session into itself: each needs a reading and a writing connection at once.
  mutable AsyncMutex copy_within_lock_;
  mutable std::atomic<bool> copying_within_ = false;
  // Connections the server takes: the pool's size less the logins it refused.
  mutable std::atomic<std::size_t> capacity_;
  // Connections open now, in use or idle.
  mutable std::atomic<std::size_t> live_{0};
  std::atomic<bool> use_mlst_ = false;
};

// Port 0 becomes the protocol default: 990 for implicit TLS, else 21.
Host ftp_resolved_host(Host host);

}  // namespace ob
