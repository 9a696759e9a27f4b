// A private vsftpd on free loopback ports serving one folder, stopped by its own pid. Its FTP user exists only for
// this server (PAM and NSS wrappers): tests need no system account and can run in parallel.
#pragma once

#include "store/records.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace ob::test {

class Vsftpd {
 public:
  static constexpr const char* user = "obftp";
  static constexpr const char* password = "obftp-secret-7";

  // The user's home and the server's root is `root` (given to the user). FTPS servers get a fresh self-signed
  // certificate. Throws when vsftpd does not start.
  Vsftpd(const std::filesystem::path& root, FtpTls tls);
  ~Vsftpd();
  Vsftpd(const Vsftpd&) = delete;
  Vsftpd& operator=(const Vsftpd&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void stop();

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ob::test
