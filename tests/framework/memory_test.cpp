// The window's memory settings leave a user's own malloc and EGL settings alone; the app's process keeps no EGL of its
// own while the processes it starts later find theirs.
#include "framework/app.h"
#include "framework/memory.h"

#include <EGL/egl.h>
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

TEST(AppGl, NoEglInTheAppWithoutAGraphicsCardYetTheSettingIsNotInherited) {
  if (fw::has_render_node()) GTEST_SKIP() << "with a graphics card the app keeps its GL";
  // A user's own vendor choice stays (EGL is asked nothing: it looks for its vendors only once).
  for (const char* own : {"__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES"}) {
    ::setenv(own, "/usr/share/glvnd/egl_vendor.d", 1);
    fw::keep_gl_out_of_app();
    EXPECT_STREQ(std::getenv(own), "/usr/share/glvnd/egl_vendor.d") << own;
    ::unsetenv(own);
  }
  fw::keep_gl_out_of_app();
  EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_DIRS"), nullptr) << "child processes would start without EGL";
  EXPECT_STREQ(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "") << "no vendor: no client extensions";
  EXPECT_EQ(eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_DISPLAY);
}

}  // namespace
