// Helpers for the file-session tests: run a task to its end, temporary folders and files.
#pragma once

#include "core/runtime.h"
#include "fs/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

namespace fs_test {

using namespace std::chrono_literals;

template <class T>
T run(ob::Task<T> task) {
  auto future = ob::asio::co_spawn(ob::runtime_executor(), std::move(task), ob::asio::use_future);
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

// The AppError a task fails with; a default (empty code) one when it succeeds.
template <class T>
ob::AppError failure(ob::Task<T> task) {
  try {
    run(std::move(task));
  } catch (const ob::AppError& e) {
    return e;
  }
  return {};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ob-fs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec); !ec && it != decltype(it)(); ++it)
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder: a write leaves no partial file behind.
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Keeps every byte written to it.
class StringSink final : public ob::ByteWriter {
 public:
  std::string got;
  ob::Task<std::size_t> write(std::span<const char> bytes) override {
    got.append(bytes.data(), bytes.size());
    co_return bytes.size();
  }
  ob::Task<void> flush() override { co_return; }
};

}  // namespace fs_test
