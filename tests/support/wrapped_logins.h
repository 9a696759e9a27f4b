// Password logins for a test server process through the PAM and NSS wrappers: its users exist only for that
// process, so no test creates or needs a system account.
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
class WrappedLoginEnvironment {
 public:
  explicit WrappedLoginEnvironment(const std::filesystem::path& dir);
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> pointers_;
};

}  // namespace ob::test
