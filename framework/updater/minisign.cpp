// Minisign signature checks (Ed25519 over the data, or over its BLAKE2b-512 digest) with OpenSSL.
#include "updater.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace fw::updater {

namespace {

// Accepts an update only when two Ed25519 signatures by the given key hold: one over the data or
// its digest, one over the first signature plus the trusted comment. Key and signature each arrive
// as base64 of a whole minisign text file, so verify_minisign decodes the file, splits it into
// lines and decodes the chosen lines again. Sizes and key ids are compared before the signatures
// are checked. Nothing is returned: coming back without an exception is the acceptance.
std::string base64_decode(std::string_view text) {
  std::string trimmed;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') trimmed += c;
  if (trimmed.size() % 4 != 0) throw std::runtime_error("invalid base64 in the signature or key");
  std::string out(trimmed.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(trimmed.data()), static_cast<int>(trimmed.size()));
  if (n < 0) throw std::runtime_error("invalid base64 in the signature or key");
  // EVP_DecodeBlock counts padding as zero bytes, so its length is a multiple of three. "QQ=="
  // decodes to 3 bytes, and the two padding signs bring that down to 1.
  std::size_t pad = 0;
  if (!trimmed.empty() && trimmed.back() == '=') ++pad;
  if (trimmed.size() > 1 && trimmed[trimmed.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The lines of a minisign text file, without line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final line end adds no empty line: "a\nb\n" gives two lines, while an empty line in between
  // is kept.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool ed25519_verify(const std::string& public_key, std::string_view message, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing and takes the message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results are both failures.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  unsigned char digest[64];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
    throw std::runtime_error("the update could not be hashed");
  return std::string(reinterpret_cast<char*>(digest), 64);
}

}  // namespace

void verify_minisign(std::string_view public_key_b64, std::string_view signature_b64, std::string_view data) {
  // The key file: an untrusted comment, then base64 of "Ed" + key id (8) + Ed25519 public key (32).
  auto key_lines = lines_of(base64_decode(public_key_b64));
  if (key_lines.size() < 2) throw std::runtime_error("the update key is malformed");
  std::string key = base64_decode(key_lines[1]);
  if (key.size() != 42 || key.compare(0, 2, "Ed") != 0) throw std::runtime_error("the update key is malformed");

  // The signature file: untrusted comment, signature line, trusted comment, global signature.
  auto sig_lines = lines_of(base64_decode(signature_b64));
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
    throw std::runtime_error("the update signature is malformed");
  std::string sig = base64_decode(sig_lines[1]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64).
  if (sig.size() != 74) throw std::runtime_error("the update signature is malformed");
  std::string algorithm = sig.substr(0, 2);
  // Compares bytes 2 to 9 of both, the key ids, so that a wrong key gets its own message instead
  // of a plain mismatch.
  if (sig.compare(2, 8, key, 2, 8) != 0) throw std::runtime_error("the update was signed with another key");
  std::string public_key = key.substr(10), signature = sig.substr(10);

  bool ok = false;
  // The case of the second letter decides: "Ed" signs the data itself, "ED" its BLAKE2b-512
  // digest.
  if (algorithm == "Ed") ok = ed25519_verify(public_key, data, signature);
  else if (algorithm == "ED") ok = ed25519_verify(public_key, blake2b512(data), signature);
  else throw std::runtime_error("the update signature uses an unknown algorithm");
  if (!ok) throw std::runtime_error("the update's signature does not match");

  // The trusted comment is signed too, so it cannot be swapped.
  std::string trusted = sig_lines[2].substr(std::string_view("trusted comment: ").size());
  std::string global = base64_decode(sig_lines[3]);
  // The signed message is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix.
  if (global.size() != 64 || !ed25519_verify(public_key, signature + trusted, global))
    throw std::runtime_error("the update's signature comment does not match");
}

}  // namespace fw::updater
