// Runs transfer jobs to their end and looks at what they left in a folder.
#pragma once

#include "fs/support.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace transfer_peers {

using fs_test::names_in;
using fs_test::read_file;
using fs_test::write_file;

inline std::optional<ob::TransferInfo> find_job(const std::string& id) {
  for (auto& info : ob::list_transfers())
    if (info.id == id) return info;
  return std::nullopt;
}

// Waits (up to two minutes: slow-link peers answer slowly) until the job is no longer waiting or running.
inline ob::TransferInfo finished(const std::string& id) {
  for (int i = 0; i < 24000; ++i) {
    auto info = find_job(id);
    if (info && info->status != ob::TransferStatus::waiting && info->status != ob::TransferStatus::running)
      return *info;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "job " << id << " never finished";
  return find_job(id).value_or(ob::TransferInfo{});
}

inline std::string transfer(const std::string& from_fs, const std::string& path, const std::string& to_fs,
                            const std::string& to_dir, ob::Conflict rule = ob::Conflict::overwrite) {
  return ob::enqueue_transfer(ob::Request{from_fs, path, to_fs, to_dir, rule});
}

inline ob::AppError last_error(const ob::TransferInfo& info) {
  return info.failures.empty() ? ob::AppError{} : info.failures.back().error;
}

// A clean-up that runs in the background after a cancel may take a moment: waits until the folder holds exactly
// these names, and answers what it holds then.
inline std::set<std::string> settled_names(const std::string& dir, const std::set<std::string>& wanted) {
  for (int i = 0; i < 2000 && names_in(dir) != wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return names_in(dir);
}

// Bytes that differ from position to position, so that a shifted or cut copy shows.
inline std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace transfer_peers
