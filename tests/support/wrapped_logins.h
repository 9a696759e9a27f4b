// The users of a test server process, through the PAM and NSS wrappers: they exist only for that process (no test
// creates or needs a system account), log in with their password, and have /bin/sh as their shell.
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

// This process's environment with the wrappers preloaded to read the files under dir: for execve in a forked child,
// which must not allocate (another thread may hold the allocator's lock at the fork).
// The PAM wrapper only where the server logs users in through PAM: every process image it is loaded into takes one of
// its 62 machine-wide /tmp/pam.X folders, and a process that finds none left fails every login.
class WrappedLoginEnvironment {
 public:
  enum class Pam { without, with };
  WrappedLoginEnvironment(const std::filesystem::path& dir, Pam pam);
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> pointers_;
};

}  // namespace ob::test
