// The compiled-in configuration: page policy, update feed, permissions, and the context built from them.
#pragma once

#include "framework/app.h"

#include <string>
#include <string_view>
#include <vector>

namespace ob::config {

// Directives in order, joined by "; ". Our command channel runs on the app scheme itself.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' app: app://localhost; worker-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

inline constexpr std::string_view build_failure_text = "Orbekhost Manager konnte nicht gestartet werden";

struct UpdateFeed {
  std::string endpoint;  // HTTPS only
  std::string pubkey;    // minisign public key file, base64
  std::string install_mode;
};

// The feed; ORBEKHOST_UPDATE_URL replaces the endpoint (tests point it at a local server).
UpdateFeed update_feed();

// The framework and plugin commands granted to the window "main" on local content.
const fw::PermissionTable& permissions();

// The embedded front end (generated at build time).
const fw::AssetTable& embedded_assets();

// The program's mark as PNG images of the icon sizes, drawn from config/icon at build time.
const std::vector<std::string_view>& window_icons();

// Everything above as the framework's context.
fw::Context build_context();

}  // namespace ob::config
