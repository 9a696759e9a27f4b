// The framework's "updater" plugin: checks the signed feed, then downloads, verifies and installs a release.
#pragma once

#include "framework/app.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ob {

struct UpdaterSettings {
  std::string endpoint;    // the feed, HTTPS
  std::string public_key;  // minisign public key file, base64
  std::string current_version;
  std::vector<std::string> platform_keys;  // tried in order
  std::filesystem::path executable;        // replaced by the installed release
  // dpkg's list of our package's files: an executable it names is updated with the system's packages.
  std::filesystem::path package_files = "/var/lib/dpkg/info/orbekhost-manager.list";
  std::chrono::milliseconds check_timeout{15000};
  std::uint64_t max_download_bytes = 1ull << 30;
};

// Feed keys for this build: the package kind first, then the plain platform.
std::vector<std::string> platform_keys();

// "check" answers null or {rid, version, currentVersion, date, body}; "download_and_install" takes {rid, onEvent}
// and reports Started {contentLength}, Progress {chunkLength} and Finished on the channel.
std::unique_ptr<fw::Plugin> updater_plugin(UpdaterSettings settings);

}  // namespace ob
