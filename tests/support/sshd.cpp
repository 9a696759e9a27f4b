// The sshd test peer: config, start, readiness by connecting, stop by pid.
#include "support/sshd.h"

#include "support/test_ports.h"
#include "support/wrapped_logins.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ob::test {

namespace fs = std::filesystem;

// Writes a configuration, keys and login files into a new folder, runs sshd on them in a child
// process, and returns from the constructor once the port answers. The server's output goes to a
// file there, which log() and log_shows() read while it runs. Its connection processes are found
// through /proc from the listener's pid, so that search works only while the listener lives.
fs::path fixture(const std::string& name) { return fs::path(OB_FIXTURES_DIR) / "ssh" / name; }

std::string current_user() {
  passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

namespace {

// The stat line reads "pid (name) state ppid ...", and the name may itself hold spaces or
// brackets, so the last ')' is the one to find. From "812 (a) b) S 640" the rest is "S 640", which
// gives 640. A process that has ended meanwhile gives -1.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

Sshd::Sshd(SshdOptions options) {
  char tmpl[] = "/tmp/ob-sshd-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  fs::create_directories("/run/sshd");
  // A port the caller names is used as it is, without a reservation.
  port_ = options.port ? options.port : reserve_ports();
  std::ofstream config(dir_ / "sshd_config");
  config << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
  for (const auto& key : options.host_keys) {
    // sshd refuses a private key that others can read, so a copy gets mode 600 and the fixture
    // keeps its own.
    fs::copy_file(fixture(key), dir_ / key);
    fs::permissions(dir_ / key, fs::perms::owner_read | fs::perms::owner_write);
    config << "HostKey " << (dir_ / key).string() << "\n";
  }
  {
    // The inner scope closes this file, so its keys are on disk before sshd starts.
    std::ofstream auth(dir_ / "authorized_keys");
    for (const auto& pub : options.authorized) {
      std::ifstream in(fixture(pub));
      auth << in.rdbuf();
    }
  }
  bool pam = !options.pam_users.empty();
  // For most keywords sshd keeps the first value it reads, so extra_config, coming last, adds
  // settings but does not replace those above.
  config << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\nStrictModes no\nPidFile "
         << (dir_ / "sshd.pid").string()
         << (pam ? "\nUsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes"
                 : "\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no")
         << "\nPermitRootLogin yes\nSubsystem sftp " << sftp_server << "\nLogLevel VERBOSE\n"
         << options.extra_config << "\n";
  // Flushes the text; the child reads this file while the parent's stream object still exists.
  config.close();
  // Users come from the wrapper's list even without PAM: their shell is /bin/sh, so no session runs the machine's own
  // login files (a ~/.bashrc that takes half a minute made every command time out).
  std::vector<WrappedUser> users;
  for (const auto& [user, password] : options.pam_users) users.push_back({user, password, 0, dir_});
  write_wrapped_logins(dir_, "sshd", users);
  WrappedLoginEnvironment env(dir_);
  std::string log_path = dir_ / "sshd.log", config_path = dir_ / "sshd_config";
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test process that dies (a crash, a time-out kill) takes its server along instead of leaving it running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    env.use_own_pam_services();
    // "-D" keeps sshd in the foreground, so the forked pid stays the listener's. "-e" sends its
    // log to standard error, now sshd.log.
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config_path.c_str(), nullptr};
    ::execve(argv[0], const_cast<char**>(argv), env.envp());
    ::_exit(127);
  }
  // At most 200 tries 25 ms apart, about 5 s. Each also checks whether sshd has exited, so a bad
  // configuration fails at once with its log.
  for (int i = 0; i < 200; ++i) {
    if (can_connect(port_)) return;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped here, so the number must not be signalled or waited for again.
      pid_ = -1;
      throw std::runtime_error("sshd did not start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("sshd did not listen: " + log());
}

Sshd::~Sshd() {
  if (pid_ > 0) {
    // A test may have paused connections with SIGSTOP, and those would not act on other signals
    // until continued. This comes before the listener ends, since its children then get another
    // parent and can't be found.
    signal_connections(SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<pid_t> Sshd::connection_pids() const {
  std::vector<pid_t> out;
  // Goes down one generation per round, four at most. With listener 100, its child 120 and
  // grandchild 121, the first round finds 120 and the second 121.
  std::vector<pid_t> parents{pid_};
  for (std::size_t round = 0; round < 4; ++round) {
    std::vector<pid_t> next;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Only the all-digit names in /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      pid_t ppid = parent_of(pid);
      for (pid_t p : parents)
        if (ppid == p) next.push_back(pid);
    }
    out.insert(out.end(), next.begin(), next.end());
    parents = std::move(next);
    if (parents.empty()) break;
  }
  return out;
}

void Sshd::signal_connections(int sig) const {
  for (pid_t pid : connection_pids()) ::kill(pid, sig);
}

std::string Sshd::log() const {
  std::ifstream in(dir_ / "sshd.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Sshd::log_shows(std::string_view text) const {
  for (int i = 0; i < 200; ++i) {
    // Reads the whole log again each time, so text written before the call counts too.
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace ob::test
