// Local TCP ports: whether one can be bound, the next free one, and freeing
// one held by a listening process. All block the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "tunnels/errors.hpp"

namespace tunnels::ports {

enum class PortConflictBehavior : std::uint8_t { Fail, Evict, FindNew };

// Whether a TCP listener can be bound to "{host}:{port}" (and, for the host
// "0.0.0.0", to 127.0.0.1 too); the test socket is closed at once.
bool is_port_available(std::uint16_t port, std::string_view host);

// The first free port of start_port, start_port + 1, ... (capped at 65535),
// at most `max_attempts` tried.
TunnelResult<std::uint16_t> find_available_port(std::uint16_t start_port, std::string_view host,
                                                std::uint16_t max_attempts);

// Sends SIGKILL to the processes listening on the port (as `lsof` lists
// them; never a process merely connected to it, never this process or its
// parent, never a pid of 1 or below). True when any was signalled; false
// when the port is free or no listener was found.
TunnelResult<bool> kill_port(std::uint16_t port);

TunnelResult<std::uint16_t> acquire_port(std::uint16_t port, PortConflictBehavior behavior, std::string_view host,
                                         std::uint16_t max_search);

// The pids that `lsof` output names, one per word, as kill_port takes them:
// numbers above 1 other than `self` and `parent`.
std::vector<int> pids_to_signal(std::string_view lsof_output, int self, int parent);

}  // namespace tunnels::ports
