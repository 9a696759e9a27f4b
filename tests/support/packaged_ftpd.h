// proftpd or pure-ftpd, unpacked by scripts/setup (both conflict with vsftpd as packages), on free loopback ports
// serving one folder as the user of Vsftpd, stopped by its own pid.
#pragma once

#include "store/records.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace ob::test {

enum class Ftpd { proftpd, pure_ftpd };

class PackagedFtpd {
 public:
  // The user's home and the server's root is `root` (given to the user). proftpd keeps its default TLS settings,
  // which ask every data connection to resume the control connection's session; tls is none or explicit.
  PackagedFtpd(Ftpd kind, const std::filesystem::path& root, FtpTls tls);
  ~PackagedFtpd();
  PackagedFtpd(const PackagedFtpd&) = delete;
  PackagedFtpd& operator=(const PackagedFtpd&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void stop();

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ob::test
