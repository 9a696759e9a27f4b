/*
 * Writes the account and PAM files for a test server into one folder, then directs a server
 * process to them. The files have to be written first, because the environment object only builds
 * paths to them. That object is made before the fork; the child then mounts the PAM folder and
 * passes envp() to execve.
 */
#include "support/wrapped_logins.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string_view>

namespace ob::test {

namespace fs = std::filesystem;

void write_wrapped_logins(const fs::path& dir, const std::string& service, const std::vector<WrappedUser>& users) {
  fs::create_directories(dir / "pam.d");
  std::ofstream passdb(dir / "passdb");
  // Daemons look up their own unprivileged users too.
  std::ofstream passwd(dir / "passwd");
  passwd << "root:x:0:0:root:/root:/bin/sh\nsshd:x:65534:65534::/run/sshd:/usr/sbin/nologin\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  std::ofstream group(dir / "group");
  group << "root:x:0:\nnogroup:x:65534:\n";
  // Group ids already written. Users that share a uid, or use 0 or 65534, get no second group
  // line.
  std::set<uid_t> groups{0, 65534};
  for (const auto& user : users) {
    passdb << user.name << ":" << user.password << ":" << service << "\n";
    passwd << user.name << ":x:" << user.uid << ":" << user.uid << ":" << user.name << ":" << user.home.string()
           << ":/bin/sh\n";
    if (groups.insert(user.uid).second) group << user.name << ":x:" << user.uid << ":\n";
  }
  // "other" too: without it libpam reports the missing fallback on the daemon's output, which may be the client's.
  for (const auto& name : {service, std::string("other")}) {
    std::ofstream file(dir / "pam.d" / name);
    for (const char* type : {"auth", "account", "password", "session"})
      file << type
           << " required /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" << (dir / "passdb").string()
           << "\n";
  }
}

WrappedLoginEnvironment::WrappedLoginEnvironment(const fs::path& dir)
    : pam_dir_((dir / "pam.d").string()),
      vars_{"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + (dir / "passwd").string(),
            "NSS_WRAPPER_GROUP=" + (dir / "group").string()} {
  for (char** var = environ; *var; ++var) {
    std::string_view entry(*var);
    std::string_view name = entry.substr(0, entry.find('='));
    // Inherited wrapper settings are dropped, or they would stand beside the ones set above or
    // bring in another wrapper's files.
    if (name != "LD_PRELOAD" && !name.starts_with("PAM_WRAPPER") && !name.starts_with("NSS_WRAPPER"))
      vars_.emplace_back(entry);
  }
  // Taken only after vars_ is complete, since growing it would move the strings; execve needs the
  // closing null.
  for (auto& var : vars_) pointers_.push_back(var.data());
  pointers_.push_back(nullptr);
}

void WrappedLoginEnvironment::use_own_pam_services() const {
  // Private propagation first, so the bind stays in this namespace.
  if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      ::mount(pam_dir_.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) == 0)
    return;
  // A constant and a bare write need no allocation, and _exit skips the exit handlers inherited
  // from the parent.
  constexpr std::string_view message = "the test server needs root to mount its own /etc/pam.d\n";
  [[maybe_unused]] auto written = ::write(2, message.data(), message.size());
  ::_exit(126);
}

}  // namespace ob::test
