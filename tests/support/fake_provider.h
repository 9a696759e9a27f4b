// Runs tests/support/fake_provider.py for a test binary and talks to its control endpoints.
// The target using it defines FAKE_PROVIDER_SCRIPT (the script's path).
#pragma once

#include "support/spawn_script.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace ob::test {

class FakeProvider {
 public:
  // Starts the fake with its own certificate directory; SSL_CERT_FILE is pointed at its CA so that the
  // client trusts it (set before the HTTP client is first built).
  FakeProvider() {
    char tmpl[] = "/tmp/ob-fake-provider.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    auto [pid, line] = spawn_reading_first_line({"/usr/bin/python3", FAKE_PROVIDER_SCRIPT, "--dir", dir_.string()});
    pid_ = pid;
    auto info = nlohmann::json::parse(line);
    http_port_ = info["http"].get<int>();
    https_port_ = info["https"].get<int>();
    rogue_port_ = info["rogue"].get<int>();
    ::setenv("SSL_CERT_FILE", info["ca"].get<std::string>().c_str(), 1);
  }

  ~FakeProvider() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string http_origin() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  std::string https_origin() const { return "https://localhost:" + std::to_string(https_port_); }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  // HTTPS with a self-signed certificate for localhost and 127.0.0.1 that the test CA did not sign.
  std::string rogue_origin() const { return "https://localhost:" + std::to_string(rogue_port_); }

  void reset() { control("POST", "reset"); }
  // Queues a scripted answer: {"method", "path", "times", "status", "headers", "body", "delay",
  // "content_length", "cut_after", "first" (answers before the scripts given earlier)}.
  void script(const nlohmann::json& fields) { control("POST", "script", fields); }
  // Drops the queued answers for a path; its built-in answer (if any) comes again.
  void unscript(const std::string& path) { control("POST", "unscript", {{"path", path}}); }
  void add_refresh_token(const std::string& token) { control("POST", "session", {{"refresh_token", token}}); }
  void set_access_ttl(int seconds) { control("POST", "config", {{"access_ttl", seconds}}); }
  nlohmann::json requests() { return control("GET", "requests"); }
  nlohmann::json state() { return control("GET", "state"); }
  // The recorded requests to one path.
  nlohmann::json requests_to(const std::string& path) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  // One control call over a plain blocking socket (independent of the client under test).
  nlohmann::json control(const std::string& method, const std::string& what, const nlohmann::json& body = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(http_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach the fake provider");
    }
    std::string text = body.is_null() ? "" : body.dump();
    std::string request = method + " /__fake/" + what + " HTTP/1.1\r\nHost: fake\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto split = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos)
      throw std::runtime_error("fake provider control failed: " + answer);
    std::string payload = answer.substr(split + 4);
    return payload.empty() ? nlohmann::json() : nlohmann::json::parse(payload);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
  int rogue_port_ = 0;
};

}  // namespace ob::test
