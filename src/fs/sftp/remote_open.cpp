// Chooses the back end of a remote file session by its target.
#include "fs/sftp/remote_open.h"

#include "fs/ftp/ftp_fs.h"
#include "fs/orbek/orbek_fs.h"
#include "fs/sftp/sftp_fs.h"
#include "store/store.h"

namespace ob {

// A host is looked up first to learn its protocol: FTP gets its back end opened here, while any
// other protocol leaves the switch and shares the SFTP path with kvm and instanceSftp.
Task<OpenedBackend> open_remote_backend(Target target) {
  switch (target.kind) {
    case Target::Kind::host: {
      auto host = co_await run_blocking([id = target.id] { return find_host(id); });
      if (!host) fail("host_missing");
      if (host->protocol == Protocol::ftp) {
        auto fs = std::make_shared<FtpFs>(ftp_resolved_host(*host));
        co_await fs->open();
        co_return OpenedBackend{fs, "ftp", host->name, host->start_dir};
      }
      break;
    }
    case Target::Kind::instance: {
      auto fs = co_await open_orbek_fs(target.id);
      co_return OpenedBackend{fs, "orbek", "", ""};
    }
    // fail must throw here, or a local target would run on into the SFTP cases below.
    case Target::Kind::local: fail("unsupported");
    case Target::Kind::kvm:
    case Target::Kind::instanceSftp: break;
  }
  auto fs = co_await sftp_open_session(target);
  // Label and start directory come from the settings of the connection, so they are read after the
  // session has opened.
  OpenedBackend opened{fs, "sftp", fs->spec().label, fs->spec().start_dir};
  co_return opened;
}

void install_remote_opener() {
  set_remote_opener([](const Target& target) { return open_remote_backend(target); });
}

}  // namespace ob
