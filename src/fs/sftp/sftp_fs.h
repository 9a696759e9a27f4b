// The file back end of sessions reached over SSH: an SFTP client on a channel of the target's shared connection.
#pragma once

#include "fs/backend.h"
#include "fs/sftp/client.h"
#include "ssh/connection.h"
#include "store/records.h"

#include <memory>
#include <optional>
#include <string>

namespace ob {

struct SftpPair {
  std::shared_ptr<SshConnection> conn;
  std::shared_ptr<sftp::Client> client;
};

// Connects (or shares the connection), opens a "session" channel with the "sftp" subsystem and starts the client;
// a client that does not start fails with "sftp_unavailable".
Task<SftpPair> open_sftp(Target target);

// One entry from SFTP attributes: a directory has size 0; mode keeps the low twelve bits; owner is the uid.
Entry sftp_entry(std::string name, std::string path, const sftp::Attrs& attrs, bool link);

// The shell command that removes a tree in one step; none for instance SFTP access and relative or empty paths.
std::optional<std::string> remove_tree_command(Target::Kind kind, const std::string& path);

class SftpFs final : public Backend {
 public:
  SftpFs(ConnectSpec spec, Target target, SftpPair live);
  // The settings of the first connection: the session's label and start directory.
  const ConnectSpec& spec() const { return spec_; }

  Task<std::string> home() const override;
  // Links are followed for the entry's kind, size, time and mode; a dangling link shows its own.
  Task<std::vector<Entry>> list(std::string path) const override;
  Task<std::vector<Entry>> list_with_unusable(std::string path) const override;
  Task<std::optional<Entry>> stat(std::string path) const override;
  Task<void> mkdir(std::string path) const override;
  // Whether an existing target is replaced is the server's choice.
  Task<void> rename(std::string from, std::string to) const override;
  Task<void> remove_file(std::string path) const override;
  Task<void> remove_dir(std::string path) const override;
  Task<void> chmod(std::string path, std::uint32_t mode) const override;
  Task<std::uint64_t> read_into(std::string path, ByteWriter& sink) const override;
  // Through a partial file beside the target, renamed over it in one step and removed when the write fails; in
  // place where the server cannot replace a file by renaming, or refuses new files in the folder.
  Task<std::uint64_t> write_from(std::string path, ByteReader& source, std::uint64_t size) const override;
  // At most the WRITEs in flight (4 MiB per channel), the closes and the rename are left when the source has ended.
  bool finishes_without_slot() const override { return true; }
  // The user, server and port (and the host connected through).
  std::string server_key() const override;
  // The server's resolved path.
  Task<std::optional<std::string>> file_identity(std::string path) const override;
  // "rm -rf" over the connection; false when that is not offered or did not succeed.
  Task<bool> remove_tree(std::string path) const override;

 private:
  // The client to use; a closed connection is opened again first, by one task while the others wait.
  Task<std::shared_ptr<sftp::Client>> ensure() const;
  // The same with the connection it runs on.
  Task<SftpPair> ensure_pair() const;

  ConnectSpec spec_;
  Target target_;
  mutable AsyncMutex live_lock_;
  mutable SftpPair live_;
};

// Opens the session of a "host" (SSH protocol), "kvm" or "instanceSftp" target.
Task<std::shared_ptr<SftpFs>> sftp_open_session(Target target);

}  // namespace ob
