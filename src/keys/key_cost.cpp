// Key files choose their own derivation cost; a hostile one would hold a worker for hours or take all memory.
#include "keys/key_cost.h"

#include "core/app_error.h"
#include "keys/openssh_format.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace ob::keys {

namespace {

// Well above the defaults of ssh-keygen (16 rounds), OpenSSL (2048 iterations; scrypt N=16384, r=8, p=1) and
// PuTTY (8 MiB, a pass count tuned to a tenth of a second), and still a few seconds at most.
constexpr std::uint32_t kMaxBcryptRounds = 256;
constexpr std::uint64_t kMaxPbkdf2Iterations = 1'000'000;
constexpr std::uint64_t kMaxScryptN = 1u << 20, kMaxScryptR = 32, kMaxScryptP = 16, kMaxScryptWork = 1u << 22;
constexpr std::uint32_t kMaxArgon2MemoryKib = 1u << 18;  // 256 MiB
constexpr std::uint32_t kMaxArgon2Passes = 64;
constexpr std::uint64_t kMaxArgon2Work = 1u << 20;  // KiB times passes: 1 GiB once, or 8 MiB 64 times
constexpr std::uint32_t kMaxArgon2Parallelism = 16;

[[noreturn]] void too_costly(const std::string& what) {
  throw AppError::with_source("key_invalid", "the key file asks for an unreasonable " + what);
}

std::uint64_t integer(const ASN1_INTEGER* value) {
  std::uint64_t out = 0;
  if (!value || ASN1_INTEGER_get_uint64(&out, value) != 1)
    throw AppError::with_source("key_invalid", "malformed PKCS#8 key");
  return out;
}

// The parameters of an algorithm identifier as the given ASN.1 type; none when absent or of another form.
template <class T>
std::unique_ptr<T, void (*)(T*)> parameters(const X509_ALGOR* algorithm, const ASN1_ITEM* item, void (*free)(T*)) {
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, algorithm);
  T* out = nullptr;
  if (type == V_ASN1_SEQUENCE && value) {
    auto* seq = static_cast<const ASN1_STRING*>(value);
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    out = reinterpret_cast<T*>(ASN1_item_d2i(nullptr, &p, ASN1_STRING_length(seq), item));
  }
  if (!out) throw AppError::with_source("key_invalid", "malformed PKCS#8 key");
  return {out, free};
}

int nid_of(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  return OBJ_obj2nid(oid);
}

void check_key_function(const X509_ALGOR* function) {
  int nid = nid_of(function);
  if (nid == NID_id_pbkdf2) {
    auto p = parameters<PBKDF2PARAM>(function, ASN1_ITEM_rptr(PBKDF2PARAM), PBKDF2PARAM_free);
    if (integer(p->iter) > kMaxPbkdf2Iterations) too_costly("PBKDF2 iteration count");
  } else if (nid == NID_id_scrypt) {
    auto p = parameters<SCRYPT_PARAMS>(function, ASN1_ITEM_rptr(SCRYPT_PARAMS), SCRYPT_PARAMS_free);
    std::uint64_t n = integer(p->costParameter), r = integer(p->blockSize), par = integer(p->parallelizationParameter);
    if (n > kMaxScryptN || r > kMaxScryptR || par > kMaxScryptP || n * r * par > kMaxScryptWork)
      too_costly("scrypt cost");
  }
  // Other functions are refused by the reader itself.
}

// An encrypted PKCS#8 block ("ENCRYPTED PRIVATE KEY"); false when the text holds none.
bool check_pkcs8(std::string_view text, bool has_passphrase) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos) return false;
  if (!has_passphrase) throw AppError::make("passphrase_required");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_SIG_free);
  if (!sig) throw AppError::with_source("key_invalid", "malformed PKCS#8 key");
  const X509_ALGOR* scheme = nullptr;
  X509_SIG_get0(sig.get(), &scheme, nullptr);
  int nid = nid_of(scheme);
  if (nid == NID_pbes2) {
    auto p = parameters<PBE2PARAM>(scheme, ASN1_ITEM_rptr(PBE2PARAM), PBE2PARAM_free);
    check_key_function(p->keyfunc);
  } else {
    // The PKCS#5 v1 and PKCS#12 schemes carry a salt and an iteration count.
    auto p = parameters<PBEPARAM>(scheme, ASN1_ITEM_rptr(PBEPARAM), PBEPARAM_free);
    if (integer(p->iter) > kMaxPbkdf2Iterations) too_costly("iteration count");
  }
  return true;
}

}  // namespace

void check_derivation_cost(std::string_view text, bool has_passphrase) {
  if (check_pkcs8(text, has_passphrase)) return;
  auto kdf = read_openssh_kdf(text);
  if (!kdf || kdf->cipher == "none") return;
  if (!has_passphrase) throw AppError::make("passphrase_required");
  if (kdf->name == "bcrypt" && kdf->rounds > kMaxBcryptRounds) too_costly("bcrypt round count");
}

void check_argon2_cost(std::uint32_t memory_kib, std::uint32_t passes, std::uint32_t parallelism) {
  if (memory_kib > kMaxArgon2MemoryKib || passes > kMaxArgon2Passes || parallelism == 0 ||
      parallelism > kMaxArgon2Parallelism || std::uint64_t{memory_kib} * passes > kMaxArgon2Work)
    too_costly("Argon2 cost");
}

}  // namespace ob::keys
