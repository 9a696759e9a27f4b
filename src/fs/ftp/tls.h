// FTPS: the session's certificate check with its refused slot, and the TLS client configuration around it.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <deque>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ob {

// Accepts what the system's verification accepts, else a certificate whose fingerprint is pinned for host:port.
// Runs inside handshakes on any thread; it keeps the last refusal for the connect that asks the user.
class Verifier {
 public:
  Verifier(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

  struct Refusal {
    std::string fingerprint;
    std::string reason;
  };
  void clear_refused();
  std::optional<Refusal> take_refused();

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // The TLS stack's certificate check for every handshake made with ctx.
  void install(boost::asio::ssl::context& ctx);

 private:
  static int verify(X509_STORE_CTX* store, void* self);
  std::string host_;
  std::uint16_t port_;
  std::mutex refused_lock_;
  std::optional<Refusal> refused_;
};

// The sessions a server handed out on one control connection and its data connections. Every data connection takes
// a fresh one where there is one (some servers take a TLS 1.3 ticket once), else the last fresh one again.
class TicketBox {
 public:
  TicketBox() = default;
  TicketBox(const TicketBox&) = delete;
  TicketBox& operator=(const TicketBox&) = delete;
  ~TicketBox();
  // New sessions of ssl land here.
  void attach(SSL* ssl);
  // Resumes the newest session, else the one resumed last, else the control connection's own one.
  void resume(SSL* data, SSL* control);

 private:
  friend int ftp_new_session(SSL* ssl, SSL_SESSION* session);
  std::mutex lock_;
  std::deque<SSL_SESSION*> sessions_;
  SSL_SESSION* last_ = nullptr;  // the fresh session taken last, never handed out itself
};

// Makes data's key share the one of the group the server took for control: a client offers a share for its first
// group only, and a server that wants another one asks again, a round trip more on every data connection.
void share_key_as(SSL* data, SSL* control);

// SHA-256 of the DER form as 32 upper-case hex pairs joined by ":".
std::string certificate_fingerprint(const unsigned char* der, std::size_t size);

// A client configuration with the stack's defaults, the verifier and a client session cache for resumption;
// fails with "tls".
std::shared_ptr<boost::asio::ssl::context> ftp_tls_context(std::shared_ptr<Verifier> verifier);

}  // namespace ob
