// A key file made by ssh-keygen in a temporary folder of its own, removed with the object.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Turns a few options into an ssh-keygen command line, runs it to its end in the constructor, and
// leaves a private key and its ".pub" neighbour for tests to use by path or as text. The text is
// read from disk again on each call, so a change a test makes to a file shows. A path must not be
// used after the object is gone.
extern char** environ;

namespace ob::test {

struct KeygenOptions {
  std::string type = "ed25519";
  int bits = 0;            // 0: ssh-keygen's default
  std::string passphrase;  // empty: unencrypted
  std::string cipher;      // empty: ssh-keygen's default
  std::string comment = "generated@test";
};

class GeneratedKey {
 public:
  explicit GeneratedKey(const KeygenOptions& o) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char dir_template[] = "/tmp/ob-keygen-XXXXXX";
    if (!::mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    // "-N" goes in even with an empty passphrase; without it ssh-keygen would stop and prompt.
    std::vector<std::string> words{"ssh-keygen", "-q", "-t",      o.type, "-N",
                                   o.passphrase, "-C", o.comment, "-f",   path()};
    if (o.bits) words.insert(words.end(), {"-b", std::to_string(o.bits)});
    if (!o.cipher.empty()) words.insert(words.end(), {"-Z", o.cipher});
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // These pointers lead into the strings of `words`, which must stay unchanged until the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    // The order counts: the wait needs a pid from a successful spawn, and `status` is set by the
    // wait. A raw status of 0 means exit code 0 and no signal.
    if (::posix_spawnp(&pid, "ssh-keygen", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0)
      throw std::runtime_error("ssh-keygen failed");
  }
  ~GeneratedKey() { std::filesystem::remove_all(dir_); }
  GeneratedKey(const GeneratedKey&) = delete;
  GeneratedKey& operator=(const GeneratedKey&) = delete;

  std::string path() const { return (dir_ / "key").string(); }
  std::string public_path() const { return path() + ".pub"; }
  std::string text() const { return read(path()); }
  std::string public_line() const { return read(public_path()); }

 private:
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

}  // namespace ob::test
