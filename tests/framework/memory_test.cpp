// The window's memory settings leave a user's own malloc settings alone.
#include "framework/app.h"
#include "framework/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

TEST(ChildMalloc, KeepsLargeBlocksMappedUnlessTheUserChoseOtherwise) {
  if (fw::has_render_node()) GTEST_SKIP() << "with a graphics card malloc is left as it is";
  struct Case {
    const char* own;
    const char* tunables;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "131072"},
      {"65536", nullptr, "65536"},
      {nullptr, "glibc.malloc.mmap_threshold=4096", nullptr},
      {nullptr, "glibc.malloc.arena_max=2", "131072"},
  };
  for (const Case& c : cases) {
    set_or_unset("MALLOC_MMAP_THRESHOLD_", c.own);
    set_or_unset("GLIBC_TUNABLES", c.tunables);
    fw::tune_child_malloc();
    EXPECT_STREQ(std::getenv("MALLOC_MMAP_THRESHOLD_"), c.expected)
        << (c.own ? c.own : "(unset)") << ", " << (c.tunables ? c.tunables : "(no tunables)");
  }
  ::unsetenv("MALLOC_MMAP_THRESHOLD_");
  ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace
