// Random (version 4) UUIDs from the system's secure random source.
#pragma once

#include <string>

namespace uuid {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string v4();
// The same 32 digits without hyphens.
std::string v4_simple();

}  // namespace uuid
