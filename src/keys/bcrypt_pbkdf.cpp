// bcrypt_pbkdf over OpenSSL's SHA-512 and our own Blowfish: OpenSSL has neither the derivation nor Blowfish's
// expensive key schedule, and libssh keeps its copy to itself.
#include "keys/bcrypt_pbkdf.h"

#include "core/app_error.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>

namespace ob::keys {

namespace {

constexpr std::size_t kDigest = 64;  // SHA-512
constexpr std::size_t kHash = 32;    // one bcrypt hash: eight 32-bit words

[[noreturn]] void fail(const char* what) { throw AppError::with_source("key_invalid", what); }

struct Blowfish {
  std::array<std::uint32_t, 18> p;
  std::array<std::uint32_t, 1024> s;  // the four S-boxes one after another

  std::uint32_t f(std::uint32_t x) const {
    return ((s[x >> 24] + s[256 + ((x >> 16) & 0xff)]) ^ s[512 + ((x >> 8) & 0xff)]) + s[768 + (x & 0xff)];
  }
  void encipher(std::uint32_t& l, std::uint32_t& r) const {
    l ^= p[0];
    for (std::size_t i = 1; i < 17; i += 2) {
      r ^= f(l) ^ p[i];
      l ^= f(r) ^ p[i + 1];
    }
    std::uint32_t out = r ^ p[17];
    r = l;
    l = out;
  }
};

// Big-endian 32-bit words read round and round from a byte string.
class Words {
 public:
  explicit Words(std::string_view bytes) : bytes_(bytes) {}
  std::uint32_t next() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      w = (w << 8) | static_cast<unsigned char>(bytes_[at_]);
      at_ = (at_ + 1) % bytes_.size();
    }
    return w;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BnPtr bignum() {
  BnPtr bn(BN_new(), BN_free);
  if (!bn) fail("out of memory");
  return bn;
}

void check(int ok) {
  if (!ok) fail("out of memory");
}

// atan(1/x) times 2^bits, by its alternating series.
BnPtr atan_inverse(BN_ULONG x, int bits) {
  BnPtr sum = bignum(), term = bignum(), part = bignum();
  check(BN_set_word(term.get(), 1) && BN_lshift(term.get(), term.get(), bits));
  BN_div_word(term.get(), x);
  for (BN_ULONG k = 0; !BN_is_zero(term.get()); ++k) {
    check(BN_copy(part.get(), term.get()) != nullptr);
    BN_div_word(part.get(), 2 * k + 1);
    check(k % 2 ? BN_sub(sum.get(), sum.get(), part.get()) : BN_add(sum.get(), sum.get(), part.get()));
    BN_div_word(term.get(), x * x);
  }
  return sum;
}

// Blowfish starts from the hexadecimal digits of pi's fraction; they are computed once (Machin's formula) rather
// than carried as a 4 KiB table.
Blowfish initial_state() {
  constexpr int kWords = 18 + 1024, kBits = kWords * 32, kGuard = 64;
  BnPtr a = atan_inverse(5, kBits + kGuard), b = atan_inverse(239, kBits + kGuard), pi = bignum();
  check(BN_lshift(a.get(), a.get(), 4) && BN_lshift(b.get(), b.get(), 2) && BN_sub(pi.get(), a.get(), b.get()) &&
        BN_mask_bits(pi.get(), kBits + kGuard) && BN_rshift(pi.get(), pi.get(), kGuard));
  std::string digits(kBits / 8, '\0');
  check(BN_bn2binpad(pi.get(), reinterpret_cast<unsigned char*>(digits.data()), kBits / 8) == kBits / 8);
  Blowfish state;
  Words words(digits);
  for (auto& w : state.p) w = words.next();
  for (auto& w : state.s) w = words.next();
  return state;
}

// The key schedule of the expensive setup: the key folded into P, then P and the S-boxes replaced by a running
// block enciphered again and again, itself mixed with the salt when there is one.
void expand(Blowfish& bf, std::string_view key, std::string_view salt) {
  Words k(key);
  for (auto& w : bf.p) w ^= k.next();
  std::optional<Words> mix;
  if (!salt.empty()) mix.emplace(salt);
  std::uint32_t l = 0, r = 0;
  auto refill = [&](std::uint32_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 2) {
      if (mix) {
        l ^= mix->next();
        r ^= mix->next();
      }
      bf.encipher(l, r);
      out[i] = l;
      out[i + 1] = r;
    }
  };
  refill(bf.p.data(), bf.p.size());
  refill(bf.s.data(), bf.s.size());
}

void sha512(std::string_view data, unsigned char* out) {
  check(EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sha512(), nullptr));
}

std::string_view view(const unsigned char* bytes, std::size_t n) { return {reinterpret_cast<const char*>(bytes), n}; }

// One bcrypt hash of the hashed passphrase and salt: a fixed text enciphered 64 times under the expanded key.
void bcrypt_hash(const unsigned char* pass_digest, const unsigned char* salt_digest, unsigned char* out) {
  static const Blowfish initial = initial_state();
  Blowfish bf = initial;
  std::string_view pass = view(pass_digest, kDigest), salt = view(salt_digest, kDigest);
  expand(bf, pass, salt);
  for (int i = 0; i < 64; ++i) {
    expand(bf, salt, {});
    expand(bf, pass, {});
  }
  std::array<std::uint32_t, kHash / 4> block;
  Words text("OxychromaticBlowfishSwatDynamite");
  for (auto& w : block) w = text.next();
  for (int i = 0; i < 64; ++i)
    for (std::size_t j = 0; j < block.size(); j += 2) bf.encipher(block[j], block[j + 1]);
  for (std::size_t j = 0; j < block.size(); ++j)
    for (std::size_t b = 0; b < 4; ++b) out[4 * j + b] = static_cast<unsigned char>(block[j] >> (8 * b));
  OPENSSL_cleanse(&bf, sizeof bf);
}

}  // namespace

std::string bcrypt_pbkdf(std::string_view passphrase, std::string_view salt, std::size_t length,
                         std::uint32_t rounds) {
  if (passphrase.empty() || salt.empty() || length == 0 || length > kHash * kHash || rounds == 0)
    fail("unusable key-derivation parameters");
  unsigned char pass_digest[kDigest], salt_digest[kDigest], hash[kHash], sum[kHash];
  sha512(passphrase, pass_digest);
  // Each block's bytes are spread over the key with this stride, so that no part of it is cheaper to find.
  std::size_t stride = (length + kHash - 1) / kHash;
  std::size_t per_block = (length + stride - 1) / stride;
  std::string key(length, '\0');
  for (std::size_t block = 0; block < stride; ++block) {
    std::string first(salt);
    for (int shift = 24; shift >= 0; shift -= 8) first.push_back(static_cast<char>((block + 1) >> shift));
    sha512(first, salt_digest);
    bcrypt_hash(pass_digest, salt_digest, hash);
    std::copy(hash, hash + kHash, sum);
    for (std::uint32_t round = 1; round < rounds; ++round) {
      sha512(view(hash, kHash), salt_digest);
      bcrypt_hash(pass_digest, salt_digest, hash);
      for (std::size_t i = 0; i < kHash; ++i) sum[i] ^= hash[i];
    }
    for (std::size_t i = 0; i < per_block && i * stride + block < length; ++i)
      key[i * stride + block] = static_cast<char>(sum[i]);
  }
  OPENSSL_cleanse(pass_digest, sizeof pass_digest);
  OPENSSL_cleanse(salt_digest, sizeof salt_digest);
  OPENSSL_cleanse(hash, sizeof hash);
  OPENSSL_cleanse(sum, sizeof sum);
  return key;
}

}  // namespace ob::keys
