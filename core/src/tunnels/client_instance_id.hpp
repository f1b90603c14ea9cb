// The client instance id: the identifier of this installation, kept in
// `.orvan/client_instance_id` under the home directory. The tunnel manager
// and the relay agent share the file; each writes ids of its own form, and
// whatever stored id counts is used unchanged by both.
#pragma once

#include <optional>
#include <string>

namespace tunnels {

// The stored id in `file`: its content, trimmed of white space at both
// ends, when that is valid UTF-8 and at least 8 bytes long.
std::optional<std::string> read_stored_client_instance_id(const std::string& file);

// The relay agent's id: the stored one under the home directory ($HOME when
// set and not empty, else the account's home directory, else the working
// directory); otherwise a new "client-" + 16 lower-case hex digits of a
// random 64-bit value, stored there when possible (failures are ignored,
// the new id is used all the same). Never fails.
std::string get_client_instance_id();

}  // namespace tunnels
