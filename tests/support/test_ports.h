// Loopback ports for the servers a test starts, which no other test process on the machine is handed meanwhile.
// Ports from the kernel (bind to 0) or picked at random were only free when looked at: two test processes could
// choose the same one, and they lie in the range the kernel gives outgoing connections too. A server that then found
// its port taken ended silently, and a probe for it could reach another test's server instead.
#pragma once

#include <cstdint>

namespace ob::test {

// The first of `count` consecutive ports, free now and reserved to this process until it ends: they lie outside the
// kernel's range for outgoing connections and are taken in blocks that a lock file per block keeps to one process.
// Throws when none are left.
std::uint16_t reserve_ports(int count = 1);

// Whether something accepts connections on the loopback port: how a test sees that the server it started listens.
bool can_connect(std::uint16_t port);

}  // namespace ob::test
