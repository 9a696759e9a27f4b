// A minisign key pair made by the minisign tool in a fresh folder, and signatures made with it (base64 forms).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ob::test {

// Runs the minisign command once to make a key pair and again for each signature, then returns the
// whole resulting file, comment lines included, as one base64 string. The helpers read and encode;
// Signer keeps its keys, input and signature in one folder that lives as long as it does. A
// command that fails is a fatal test failure.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string base64(const std::string& bytes) {
  // Four characters for each three bytes begun: 4 bytes give 4 * ((4 + 2) / 3) = 8. The NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline bool minisign_available() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

class Signer {
 public:
  Signer() {
    char tmpl[] = "/tmp/ob-minisign.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // "-W" makes a key without a password, so neither this command nor a later signing prompts.
    run("minisign -G -W -f -p " + (dir_ / "k.pub").string() + " -s " + (dir_ / "k.sec").string());
  }
  ~Signer() { std::filesystem::remove_all(dir_); }
  std::string public_key() const { return base64(read_file(dir_ / "k.pub")); }
  std::string sign(const std::string& data, bool legacy = false) const {
    // The unnamed stream closes at the end of this statement, so the data is on disk before
    // minisign reads it.
    std::ofstream(dir_ / "f", std::ios::binary) << data;
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / "k.sec").string() + " -m " +
        (dir_ / "f").string() + " -x " + (dir_ / "f.sig").string());
    return base64(read_file(dir_ / "f.sig"));
  }

 private:
  static void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }
  std::filesystem::path dir_;
};

}  // namespace ob::test
