// The free-form metadata maps of the trace records. Their entries may come
// out in any order; a sorted map makes every written form reproducible.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "records.hpp"

namespace tracing {

using Json = records::Json;
using JsonMap = std::map<std::string, Json>;
using JsonList = std::vector<Json>;

}  // namespace tracing
