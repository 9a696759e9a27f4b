// The users of a test server process, through the NSS wrapper and PAM services of the process's own: they exist only
// for that process (no test creates or needs a system account), log in with their password, and have /bin/sh as their
// shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ob::test {

struct WrappedUser {
  std::string name;
  std::string password;
  uid_t uid = 0;  // also its group id
  std::filesystem::path home;
};

// Writes the user and group files and the PAM service `service` (password checked by pam_matrix) under dir.
void write_wrapped_logins(const std::filesystem::path& dir, const std::string& service,
                          const std::vector<WrappedUser>& users);

// What a forked test server needs before execve, made beforehand: a forked child must not allocate (another thread
// may hold the allocator's lock at the fork).
// Not the PAM wrapper: it gives every process that loads it one of 62 machine-wide /tmp/pam.X folders, picked without
// a lock, so two servers started at once could share one, and the first to end deleted the other's PAM services.
class WrappedLoginEnvironment {
 public:
  explicit WrappedLoginEnvironment(const std::filesystem::path& dir);
  // This process's environment with the NSS wrapper preloaded to read the files under dir.
  char** envp() { return pointers_.data(); }
  // Gives the calling process a mount namespace of its own in which /etc/pam.d is dir/pam.d, or ends it with a message
  // on its error output. Makes only system calls, so a forked child may call it.
  void use_own_pam_services() const;

 private:
  std::string pam_dir_;
  std::vector<std::string> vars_;
  std::vector<char*> pointers_;
};

}  // namespace ob::test
