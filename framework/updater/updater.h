// The updater: reads the signed feed, offers a strictly newer release, downloads, verifies and installs it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int compare(const SemVer& a, const SemVer& b);

struct Offer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// The entry for the first platform key the feed has, when its version is strictly higher than current.
// Throws std::runtime_error for a feed without a usable entry or version.
std::optional<Offer> choose_offer(const nlohmann::json& feed, std::string_view current_version,
                                  const std::vector<std::string>& platform_keys);

// Verifies data against a minisign signature (plain or prehashed Ed25519), the key given as the base64 of the
// public-key file. Throws std::runtime_error with the reason when it does not verify.
void verify_minisign(std::string_view public_key_b64, std::string_view signature_b64, std::string_view data);

// The refusal's text when the system's packages own the executable; the front end words it for the user.
inline constexpr std::string_view system_package_refusal = "installed by the system's package manager";

// Refuses, before anything is downloaded, to replace an executable that the system's package manager installed
// (package_files, the package manager's list of our package's files, names it) or that sits in a folder this user
// cannot write to. Throws std::runtime_error.
void check_replaceable(const std::filesystem::path& executable, const std::filesystem::path& package_files);

// Replaces the executable with new bytes: written beside it, flushed, then renamed over it. Nothing changes
// when any step fails (std::runtime_error).
void install_executable(const std::filesystem::path& executable, std::string_view bytes);

}  // namespace fw::updater
