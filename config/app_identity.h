// The application's identity, compiled in. The identifier names the data folders and the keychain service:
// it must never change.
#pragma once

#include <string_view>

namespace ob::config {

inline constexpr std::string_view product_name = "Orbekhost Manager";
inline constexpr std::string_view version = "1.0.0-beta.1";
inline constexpr std::string_view identifier = "com.orbekhost.manager";

}  // namespace ob::config
