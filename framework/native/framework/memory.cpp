// What the window's processes keep of their memory: WebKit's memory pressure settings and the child processes' malloc.
#include "framework/memory.h"

#include "framework/app.h"

#include <EGL/egl.h>

#include <cstdlib>
#include <cstring>

namespace fw {

namespace {

// The web process holds about 100 MiB of its own at rest, half as much again with a console, near 200 MiB after every
// screen was used. By default WebKit starts releasing at a third of the machine's memory (up to 1 GiB), so what each
// closed screen left stayed for good. Checked every 10 s: above 200 MiB it drops its caches, above 300 MiB also
// compiled code and collected garbage. With lower lines (100 and 150 MiB) an idle window that had used every screen
// stayed above them and released again at each check: three to four times the window's CPU at rest. A limit only for
// releasing: the process is never ended for its size.
constexpr guint kWebProcessLimitMib = 400;
constexpr double kConservativeShare = 0.5;
constexpr double kStrictShare = 0.75;
constexpr double kPollSeconds = 10;

}  // namespace

// glibc raises its threshold for giving large blocks mappings of their own each time such a block is freed, up to
// 32 MiB: the software rasterizer's textures and buffers then came from the main heap, which kept them after they were
// freed (each console opened left about 30 MiB there). Its starting threshold, set, turns the raising off. The web and
// network processes inherit it; a user's own setting stays.
void tune_child_malloc() {
  if (has_render_node()) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.mmap_threshold")) return;
  ::setenv("MALLOC_MMAP_THRESHOLD_", "131072", 0);
}

// Without a render node this process draws nothing with GL (GDK_GL=disable, no DMA-BUF renderer), yet WebKit opens an
// EGL display here when it starts the first web process: Mesa's software driver with its LLVM, about 9 MiB of
// relocated pages of its own and 40 MiB of library pages, for nothing. libglvnd looks for its vendors once per
// process: asked first with an empty vendor folder, it keeps EGL empty here; the web processes, started later without
// the setting, open their own (they cannot start without it). A user's own vendor setting stays.
void keep_gl_out_of_app() {
  if (has_render_node() || std::getenv("__EGL_VENDOR_LIBRARY_DIRS") || std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"))
    return;
  ::setenv("__EGL_VENDOR_LIBRARY_DIRS", "/dev/null", 1);
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  ::unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
}

WebKitWebContext* frugal_web_context(WebKitWebsiteDataManager* data) {
  tune_child_malloc();
  keep_gl_out_of_app();
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessLimitMib);
  // The strict share first: each setter refuses a conservative share above the strict one.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kStrictShare);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kConservativeShare);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

}  // namespace fw
