// Saved hosts as the host editor writes them, for the tests and benchmarks that stage or save hosts.
#pragma once

#include "support/sshd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace ob::test {

// Every field of a saved host at its default; `fields` replaces the ones it names.
inline nlohmann::json saved_host(const nlohmann::json& fields) {
  nlohmann::json host = {{"id", ""},
                         {"name", ""},
                         {"protocol", "ssh"},
                         {"host", "127.0.0.1"},
                         {"port", 22},
                         {"user", ""},
                         {"auth", {{"type", "password"}}},
                         {"tls", "explicit"},
                         {"group", ""},
                         {"note", ""},
                         {"jump", nullptr},
                         {"startDir", ""},
                         {"startup", ""}};
  host.update(fields);
  return host;
}

// An SSH host on a loopback sshd of the tests, logged in as this user with the fixture key.
inline nlohmann::json loopback_ssh_host(const std::string& id, const std::string& name, std::uint16_t port) {
  return saved_host({{"id", id},
                     {"name", name},
                     {"port", port},
                     {"user", current_user()},
                     {"auth", {{"type", "keyFile"}, {"path", fixture("user_ed25519").string()}}}});
}

}  // namespace ob::test
