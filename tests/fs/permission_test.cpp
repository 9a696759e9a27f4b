// LocalFs where permissions refuse: run as an unprivileged user (as root the test re-runs itself as nobody).
#include "fs/local.h"
#include "support.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ob;
using fs_test::failure;
using fs_test::read_file;
using fs_test::run;
using fs_test::TempDir;
using fs_test::write_file;

namespace {

constexpr uid_t nobody = 65534;
constexpr int cannot_drop = 77;

// As root: the same binary and test, exec'd by a child that has dropped to nobody. Answers the child's status.
int rerun_as_nobody() {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter =
      "--gtest_filter=" + std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
      testing::UnitTest::GetInstance()->current_test_info()->name();
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(cannot_drop);
    ::execv(self.c_str(), argv);
    ::_exit(cannot_drop);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(LocalFsAsUser, RefusedOperations) {
  if (::geteuid() == 0) {
    int status = rerun_as_nobody();
    if (status == cannot_drop) GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ(status, 0);
    return;
  }
  const LocalFs local;
  TempDir d;
  std::filesystem::create_directory(d / "locked");
  write_file(d / "locked/inside", "in");
  write_file(d / "secret", "s");
  std::filesystem::create_directory(d / "ro");
  write_file(d / "ro/old", "old");
  write_file(d / "readonly", "keep");
  std::filesystem::create_directory(d / "names-only");
  write_file(d / "names-only/f", "12345");
  ::chmod((d / "locked").c_str(), 0);
  ::chmod((d / "secret").c_str(), 0);
  ::chmod((d / "ro").c_str(), 0555);
  ::chmod((d / "readonly").c_str(), 0444);
  ::chmod((d / "names-only").c_str(), 0444);

  EXPECT_EQ(failure(local.list(d / "locked")).code, "permission_denied");
  EXPECT_EQ(failure(local.stat(d / "locked/inside")).code, "permission_denied");
  fs_test::StringSink sink;
  EXPECT_EQ(failure(local.read_into(d / "secret", sink)).code, "permission_denied");

  MemoryReader text("new");
  EXPECT_EQ(failure(local.write_from(d / "ro/old", text, 3)).code, "permission_denied");
  EXPECT_EQ(read_file(d / "ro/old"), "old");
  EXPECT_EQ(fs_test::names_in(d / "ro"), std::set<std::string>{"old"});
  EXPECT_EQ(failure(local.write_from(d / "ro/new", text, 3)).code, "permission_denied");
  EXPECT_FALSE(std::filesystem::exists(d / "ro/new"));
  // Replacing through a rename needs only the folder's permission; the file's own must allow writing too.
  EXPECT_EQ(failure(local.write_from(d / "readonly", text, 3)).code, "permission_denied");
  EXPECT_EQ(read_file(d / "readonly"), "keep");

  EXPECT_EQ(failure(local.mkdir(d / "ro/sub")).code, "permission_denied");
  EXPECT_EQ(failure(local.remove_file(d / "ro/old")).code, "permission_denied");
  EXPECT_EQ(failure(local.rename(d / "ro/old", d / "moved")).code, "permission_denied");

  // Names can be read but not the metadata behind them: the entry stands in without it.
  auto entries = run(local.list(d / "names-only"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (Entry{"f", d / "names-only/f", false, false, 0, std::nullopt, std::nullopt, std::nullopt}));
}
