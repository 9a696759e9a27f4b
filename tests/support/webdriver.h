// End-to-end support: processes stopped by their own pid, a private X server and D-Bus, and a W3C WebDriver client.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

using nlohmann::json;

// A child process; stopped (SIGTERM, then SIGKILL) by its pid when destroyed.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int stdout_pipe = -1);
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Process& operator=(Process&& o) noexcept;
  ~Process() { stop(); }
  int pid() const { return pid_; }
  void stop();
  // Waits for the exit and answers its status (-1 for a signal or time-out; the process is then stopped).
  int wait(int timeout_ms);

 private:
  int pid_ = -1;
};

// The environment every child gets: the caller's, with these replacements.
std::map<std::string, std::string> environment(const std::map<std::string, std::string>& overrides);

// A loopback port no other test process is handed (support/test_ports.h).
int free_port();

// Runs a command to its end and answers what it printed (empty when it failed).
std::string output_of(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
// Stops a process that is not our child (one our app started) by its pid.
void stop_pid(int pid);

// Xvfb on a display it picks itself, a private session bus, and a throw-away home for the app.
class Desktop {
 public:
  explicit Desktop(bool window_manager = false);
  ~Desktop();
  std::map<std::string, std::string> env() const;
  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::string display_;
  std::string bus_;
  Process xvfb_, bus_daemon_, window_manager_;
};

// An unlocked keyring (the secret service of gnome-keyring) on the desktop's bus, ready when this returns.
Process start_keyring(const Desktop& desktop);

// One WebDriver session on the app, through WebKitWebDriver.
class Session {
 public:
  Session(const Desktop& desktop, const std::string& binary);
  // A session on an app that runs already, through its remote inspector (WEBKIT_INSPECTOR_SERVER) at "ip:port": the
  // app's page may outlive a session (a session ends with the page's web process).
  static Session* attach(const Desktop& desktop, const std::string& inspector);
  ~Session();
  json execute(const std::string& script, const json& args = json::array());
  // The script's last argument is the callback; the answer is what it was called with.
  json execute_async(const std::string& script, const json& args = json::array());
  // Calls window.__framework.invoke; answers {"ok": value} or {"err": rejection}.
  json invoke(const std::string& command, const json& args = json::object());
  json command(const std::string& method, const std::string& path, const json& body = nullptr);
  void close();
  // Ends the driver without ending the session's app.
  void leave();
  std::string path(const std::string& tail) const { return "/session/" + id_ + tail; }

 private:
  Session(const Desktop& desktop, const std::vector<std::string>& driver_args, const json& browser_options);
  int port_;
  Process driver_;
  std::string id_;
};

}  // namespace e2e
