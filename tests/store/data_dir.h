// A private data directory for one test process, emptied before every test.
#pragma once

#include "core/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ob::test {

// Base fixture for tests that work on stored files. The first call of dir() creates the directory
// and registers it as the data directory; the helpers then take bare file names inside it. A
// derived fixture that overrides SetUp() must call this one before it writes files.
class DataDirTest : public ::testing::Test {
 protected:
  // The data directory cell is write-once, so one directory serves the whole process and goes with it.
  static const std::filesystem::path& dir() {
    struct Owned {
      std::filesystem::path path;
      Owned() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ob-store.XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so path is taken from pattern only
        // afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
        init_data_dir(path);
      }
      ~Owned() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    };
    static const Owned owned;
    return owned.path;
  }

  void SetUp() override {
    // Recreated in case a test removed it, since iterating a missing directory throws.
    std::filesystem::create_directories(dir());
    for (const auto& entry : std::filesystem::directory_iterator(dir())) std::filesystem::remove_all(entry.path());
  }

  static std::filesystem::path file(const std::string& name) { return dir() / name; }

  static void put(const std::string& name, const std::string& bytes) {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  static std::string get(const std::string& name) {
    // A missing file reads as an empty string.
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static bool exists(const std::string& name) { return std::filesystem::exists(file(name)); }

  static std::size_t entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir())) ++n;
    return n;
  }
};

}  // namespace ob::test
