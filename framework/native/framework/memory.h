// What the window's processes keep of their memory: WebKit's memory pressure settings and the child processes' malloc.
#pragma once

#include <webkit2/webkit2.h>

namespace fw {

// The web context of the main window, made so that its web process gives back what a closed screen left. Call it
// before any web process starts: the settings reach only processes started afterwards.
WebKitWebContext* frugal_web_context(WebKitWebsiteDataManager* data);

// The malloc settings the web and network processes inherit (part of the above); a user's own settings stay.
void tune_child_malloc();

// Without a graphics card: no EGL in this process, while the processes it starts keep theirs (part of the above).
void keep_gl_out_of_app();

}  // namespace fw
