/*
 * Exercises two settings that exist once per process: the handle that receives events and the data
 * directory. Both tests first look at the state before setup, so they depend on nothing else in
 * the same process having set it.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

using namespace ob;

namespace {

// Keeps events as "label|event|payload" in order of arrival. The lock allows emits from several
// threads.
struct RecordingHandle : AppHandle {
  std::mutex m;
  std::vector<std::string> seen;
  void emit_to(std::string_view label, std::string_view event, const std::string& payload) override {
    std::lock_guard lock(m);
    seen.push_back(std::string(label) + "|" + std::string(event) + "|" + payload);
  }
};

}  // namespace

// One test: the cells are write-once for the whole process.
TEST(Events, DroppedBeforeSetupThenDeliveredToMainOnly) {
  emit_main("session", true);  // no handle yet: nothing happens
  auto handle = std::make_shared<RecordingHandle>();
  set_app_handle(handle);
  set_app_handle(std::make_shared<RecordingHandle>());  // ignored
  emit_main("prompt-gone", "abc");
  emit_main("tunnels", OrderedJson::object());
  OrderedJson record;
  // z goes in before a, and the payload must keep that order.
  record["z"] = 1;
  record["a"] = 2;
  emit_main("transfer", record);
  ASSERT_EQ(handle->seen.size(), 3u);
  EXPECT_EQ(handle->seen[0], "main|prompt-gone|\"abc\"");
  EXPECT_EQ(handle->seen[1], "main|tunnels|{}");
  EXPECT_EQ(handle->seen[2], "main|transfer|{\"z\":1,\"a\":2}");
}

TEST(DataDir, CreatesParentsAndRefusesAFile) {
  // The process id keeps parallel runs out of each other's directory.
  auto base = std::filesystem::temp_directory_path() / ("ob-data-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  std::ofstream(base / "file") << "x";
  EXPECT_THROW(init_data_dir(base / "file"), AppError);
  // A failed attempt must leave the directory unset, or the valid one below could not be stored.
  EXPECT_EQ(data_dir(), nullptr);
  init_data_dir(base / "a" / "b");
  ASSERT_NE(data_dir(), nullptr);
  EXPECT_EQ(*data_dir(), base / "a" / "b");
  // Only the owner may have access, which is mode 0700.
  EXPECT_EQ(std::filesystem::status(base / "a" / "b").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove_all(base);
}
