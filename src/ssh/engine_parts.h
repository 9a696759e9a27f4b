// What the engine's files share on the engine thread: the channel pump and the splices call into each other.
#pragma once

#include "ssh/engine.h"

#include <cstddef>

namespace ob::ssh {

// libssh keeps a channel's receive window at this size by itself; a larger one it opens only for a read that asks
// for more.
constexpr std::size_t libssh_window = 1280000;

inline ChannelState* state_of(void* userdata) { return static_cast<ChannelState*>(userdata); }

// The channel pump's (engine_channels.cpp).
bool libssh_holds_data(ChannelState& st);

// The splices' (engine_splice.cpp), called from the channel callbacks.
std::size_t splice_take(ChannelState& st, const char* data, std::size_t len);
bool splice_ends(ChannelState& st, bool closed);

}  // namespace ob::ssh
