// FTPS certificate check (system verification, then the pinned fingerprint) and session resumption tickets.
#include "fs/ftp/tls.h"

#include "core/app_error.h"
#include "trust/trust.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

namespace ob {
namespace {

int ticket_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string openssl_text() {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return code ? buf : "TLS configuration failed";
}

}  // namespace

int ftp_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* box = static_cast<TicketBox*>(SSL_get_ex_data(ssl, ticket_index()));
  if (!box) return 0;
  std::lock_guard lock(box->lock_);
  box->sessions_.push_back(session);
  // A few are plenty; the oldest go first.
  while (box->sessions_.size() > 8) {
    SSL_SESSION_free(box->sessions_.front());
    box->sessions_.pop_front();
  }
  return 1;
}

TicketBox::~TicketBox() {
  for (auto* s : sessions_) SSL_SESSION_free(s);
  if (last_) SSL_SESSION_free(last_);
}

void TicketBox::attach(SSL* ssl) { SSL_set_ex_data(ssl, ticket_index(), this); }

void TicketBox::resume(SSL* data, SSL* control) {
  SSL_SESSION* offered = nullptr;
  {
    std::lock_guard lock(lock_);
    if (!sessions_.empty()) {
      if (last_) SSL_SESSION_free(last_);
      last_ = sessions_.back();
      sessions_.pop_back();
    }
    // A handshake writes its new secrets into the session it resumed: only a copy is offered, so that the kept
    // one still resumes when no fresh ticket came (an upload never reads the ones sent on its data connection).
    if (last_) offered = SSL_SESSION_dup(last_);
  }
  if (!offered) offered = SSL_get1_session(control);
  if (offered) {
    SSL_set_session(data, offered);
    SSL_SESSION_free(offered);
  }
  attach(data);
}

void share_key_as(SSL* data, SSL* control) {
  // The TLS stack's own groups in its own order.
  std::array<int, 10> groups{NID_X25519,    NID_X9_62_prime256v1, NID_X448,      NID_secp521r1, NID_secp384r1,
                             NID_ffdhe2048, NID_ffdhe3072,        NID_ffdhe4096, NID_ffdhe6144, NID_ffdhe8192};
  auto at = std::find(groups.begin(), groups.end(), SSL_get_negotiated_group(control));
  // None of them (no key exchange group was negotiated), or the first already.
  if (at == groups.end() || at == groups.begin()) return;
  std::rotate(groups.begin(), at, at + 1);
  SSL_set1_groups(data, groups.data(), static_cast<long>(groups.size()));
}

std::string certificate_fingerprint(const unsigned char* der, std::size_t size) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, size, md);
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < sizeof md; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

void Verifier::clear_refused() {
  std::lock_guard lock(refused_lock_);
  refused_.reset();
}

std::optional<Verifier::Refusal> Verifier::take_refused() {
  std::lock_guard lock(refused_lock_);
  return std::exchange(refused_, std::nullopt);
}

int Verifier::verify(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<Verifier*>(arg);
  if (X509_verify_cert(store) == 1) return 1;
  int error = X509_STORE_CTX_get_error(store);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) return 0;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return 0;
  std::string fingerprint = certificate_fingerprint(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  if (tls_fingerprint_known(self->host_, self->port_, fingerprint)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  std::lock_guard lock(self->refused_lock_);
  self->refused_ = Refusal{fingerprint, X509_verify_cert_error_string(error)};
  return 0;
}

void Verifier::install(boost::asio::ssl::context& ctx) {
  SSL_CTX_set_cert_verify_callback(ctx.native_handle(), &verify, this);
}

std::shared_ptr<boost::asio::ssl::context> ftp_tls_context(std::shared_ptr<Verifier> verifier) {
  namespace ssl = boost::asio::ssl;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    verifier->install(*ctx);
    SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->native_handle(), &ftp_new_session);
    return ctx;
  } catch (const boost::system::system_error&) {
    throw AppError::with_source("tls", openssl_text());
  }
}

}  // namespace ob
