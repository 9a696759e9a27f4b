// Test processes and a small W3C WebDriver client over a plain socket.
#include "support/webdriver.h"

#include "support/test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

// Forks and execs argv with exactly the variables in env. A failed fork throws, but a failed exec
// shows only as exit status 127. When stdout_pipe is not negative it becomes the child's standard
// output; the caller still owns its own copy and must close it.
Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 int stdout_pipe) {
  // Everything is prepared before fork: the child only calls what is safe between fork and exec.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  // Pointers are taken only once env_text is complete: growing the vector moves its strings, and a
  // short string keeps its text inside itself.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid_ == 0) {
    // A test that dies (time-out, crash) takes its peers along; its own group lets a stop reach their children.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no more death signal, so the changed parent
    // pid is the only sign of it.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    if (stdout_pipe >= 0) dup2(stdout_pipe, 1);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
}

// Stops the child held so far before taking over the other one, or nothing would be left to stop
// it. The source keeps -1, so its destructor signals nothing; Desktop relies on this when it
// assigns temporaries to its members.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

// Polls every 20 ms, so wait(10000) looks about 500 times before it falls back to stop(). Without
// a child it answers -1 at once.
int Process::wait(int timeout_ms) {
  if (pid_ < 0) return -1;
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The pid is reaped and may be reused by the system; forgetting it keeps a later stop() from
      // signalling a stranger.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return -1;
}

// Grants 150 polls of 20 ms, about 3 seconds, after SIGTERM. SIGKILL cannot be caught, so the last
// waitpid may block without a limit. Repeated calls do nothing, as pid_ is -1 after the first.
void Process::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 150; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::map<std::string, std::string> environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    // Splits at the first equals sign only, as values may hold more: "A=b=c" gives A the value
    // "b=c".
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) env[k] = v;
  return env;
}

int free_port() { return ob::test::reserve_ports(); }

std::string output_of(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  Process p(argv, env, fds[1]);
  // The parent's write end has to go, or the read loop below would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Drains the pipe before waiting: a child that prints more than the pipe holds would otherwise
  // block and never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return p.wait(10000) == 0 ? out : "";
}

void stop_pid(int pid) {
  // kill gives 0 and negative pids a wider meaning (a process group, or every process it may
  // signal), so they are refused.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // waitpid works for our own children only, so signal 0 probes whether the pid still exists, for
  // about 3 seconds.
  for (int i = 0; i < 150 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

namespace {

// Reads one line a child prints on the pipe (its display number or bus address).
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls in slices of 100 ms so that the deadline is checked again. Desktop keeps the write end
    // open while it reads, so a peer that died shows up as the deadline passing, not as end of
    // file.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reads byte by byte so that nothing after the newline is taken from the pipe, which Desktop
    // reads again for its next peer.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("no answer from a test peer");
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// Makes one request on a connection of its own. "Connection: close" lets the end of the stream
// mark the end of the reply, so Content-Length is not needed for reading. Throws only when
// connecting fails or a chunk size cannot be parsed; a reply cut short leaves status 0, which
// command() turns into an error.
HttpReply http(int port, const std::string& method, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("webdriver not reachable");
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET")
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  if (method != "GET") request += body;
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL makes a closed
    // connection an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  HttpReply out;
  // In "HTTP/1.1 200 OK" the status starts at index 9, and atoi stops at the space after it.
  if (reply.size() > 12) out.status = std::atoi(reply.c_str() + 9);
  auto split = reply.find("\r\n\r\n");
  std::string head = reply.substr(0, split);
  out.body = split == std::string::npos ? "" : reply.substr(split + 4);
  if (head.find("chunked") != std::string::npos) {
    std::string decoded;
    std::size_t pos = 0;
    // Each chunk is a hexadecimal size, CRLF, the data and CRLF. For "5\r\nhello\r\n0\r\n\r\n" eol
    // is 1, the data starts at 3 and pos moves to 1 + 2 + 5 + 2 = 10, where the size 0 ends the
    // loop.
    while (pos < out.body.size()) {
      std::size_t eol = out.body.find("\r\n", pos);
      std::size_t size = std::stoul(out.body.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      decoded += out.body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    out.body = decoded;
  }
  return out;
}

}  // namespace

// Order matters here: the bus needs the display name, and the window manager needs both. One pipe
// serves both peers in turn, as the second starts only after the first has printed its line.
Desktop::Desktop(bool window_manager) {
  char tmpl[] = "/tmp/ob-e2e.XXXXXX";
  home_ = mkdtemp(tmpl);
  for (const char* d : {".local/share", ".config", ".cache", "run"}) std::filesystem::create_directories(home_ / d);
  // The XDG rules demand that the runtime directory is open to its owner alone.
  std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  xvfb_ = Process({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"}, environment({}),
                  fds[1]);
  // Xvfb prints a bare number, so "99" becomes the display ":99".
  display_ = ":" + read_line(fds[0], 20000);
  // Services the bus starts (dconf, the accessibility bus) share the desktop's home and display with the app.
  auto bus_env = env();
  // bus_ is still empty at this point, and an empty address must not reach the services that the
  // bus starts.
  bus_env.erase("DBUS_SESSION_BUS_ADDRESS");
  bus_daemon_ = Process({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, bus_env, fds[1]);
  bus_ = read_line(fds[0], 20000);
  close(fds[0]);
  close(fds[1]);
  if (window_manager) window_manager_ = Process({"openbox", "--sm-disable"}, env());
}

// Clients go before the servers they use, and the home goes last, when these three no longer write
// to it. The error_code overload keeps a failed removal from throwing out of the destructor.
Desktop::~Desktop() {
  window_manager_.stop();
  bus_daemon_.stop();
  xvfb_.stop();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::map<std::string, std::string> Desktop::env() const {
  return environment({{"DISPLAY", display_},
                      {"DBUS_SESSION_BUS_ADDRESS", bus_},
                      {"HOME", home_.string()},
                      {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                      {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                      {"GDK_BACKEND", "x11"},
                      {"NO_AT_BRIDGE", "1"}});
}

// Returns once the bus reports an owner for the secrets name, asking up to 200 times with 100 ms
// between. If it gives up, the local Process stops the daemon as the exception leaves.
Process start_keyring(const Desktop& desktop) {
  auto password = desktop.home() / "keyring-password";
  std::ofstream(password) << "e2e-keyring";
  // The argument after the script becomes $0, so the path needs no quoting of its own. exec
  // replaces the shell, so the Process holds the daemon's pid.
  Process keyring(
      {"sh", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"", password.string()},
      desktop.env());
  for (int i = 0; i < 200; ++i) {
    std::string owner =
        output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                  desktop.env());
    if (owner.find("true") != std::string::npos) return keyring;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the keyring did not start");
}

Session::Session(const Desktop& desktop, const std::string& binary)
    : Session(desktop, {}, {{"binary", binary}, {"args", {"--automation"}}}) {}

// The caller owns the returned session and has to delete it. No browser options are sent, because
// the app is already running.
Session* Session::attach(const Desktop& desktop, const std::string& inspector) {
  return new Session(desktop, {"--target=" + inspector}, json::object());
}

// Starts the driver, opens a session, then waits for the page. If either wait gives up, ~Session
// does not run, but the driver_ member still stops the driver.
Session::Session(const Desktop& desktop, const std::vector<std::string>& driver_args, const json& browser_options)
    : port_(free_port()) {
  std::vector<std::string> argv = {"WebKitWebDriver", "--port=" + std::to_string(port_)};
  argv.insert(argv.end(), driver_args.begin(), driver_args.end());
  driver_ = Process(argv, desktop.env());
  json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser_options}}}}}};
  // The driver needs time before it listens, and a refused connection throws like any failed
  // command. Attempts 0 to 101 are made, about 10 seconds of pauses, before the last error is
  // passed on.
  for (int attempt = 0;; ++attempt) {
    try {
      json reply = command("POST", "/session", caps);
      id_ = reply.at("sessionId").get<std::string>();
      break;
    } catch (const std::exception&) {
      if (attempt > 100) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The page is ready once the framework object exists. A page that is being loaded again (a window whose web
  // process ended) answers with an error; the next try reaches the new page.
  for (int attempt = 0;; ++attempt) {
    try {
      execute_async(
          "const done = arguments[0];"
          "(function wait() { if (window.__framework && document.readyState === 'complete') done(true);"
          " else setTimeout(wait, 20); })();");
      return;
    } catch (const std::exception&) {
      if (attempt > 50) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

Session::~Session() { close(); }

void Session::leave() {
  // With the id gone, a later close() or the destructor sends no DELETE, which would end the
  // session.
  id_.clear();
  driver_.stop();
}

// Can be called repeatedly: the id is cleared after the first DELETE. Errors are swallowed because
// the destructor calls this too, and the driver is stopped either way.
void Session::close() {
  if (!id_.empty()) {
    try {
      http(port_, "DELETE", "/session/" + id_, "");
    } catch (...) {
    }
    id_.clear();
  }
  driver_.stop();
}

json Session::command(const std::string& method, const std::string& path, const json& body) {
  HttpReply reply = http(port_, method, path, body.is_null() ? "{}" : body.dump());
  // Parses without exceptions, so a body that is not JSON ends in the error below, with its status
  // and text.
  json value = json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || value.is_discarded())
    throw std::runtime_error("webdriver " + method + " " + path + ": " + std::to_string(reply.status) + " " +
                             reply.body);
  // A session id at the top level is kept by returning the whole reply; otherwise the "value"
  // wrapper is removed. The constructor finds "sessionId" either way.
  if (value.contains("sessionId")) return value;
  return value.contains("value") ? value["value"] : value;
}

json Session::execute(const std::string& script, const json& args) {
  return command("POST", "/session/" + id_ + "/execute/sync", {{"script", script}, {"args", args}});
}

json Session::execute_async(const std::string& script, const json& args) {
  return command("POST", "/session/" + id_ + "/execute/async", {{"script", script}, {"args", args}});
}

// The driver appends its callback after cmd and args, so the script takes it from the end of
// arguments. An undefined result becomes null, since JSON would drop the "ok" key otherwise.
json Session::invoke(const std::string& cmd, const json& args) {
  return execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__framework.invoke(arguments[0], arguments[1]).then(v => done({ok: v === undefined ? null : v}),"
      " e => done({err: e}));",
      {cmd, args});
}

}  // namespace e2e
