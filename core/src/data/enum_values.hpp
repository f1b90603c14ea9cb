// The built-in table of the service's enumerations and their wire values,
// handed to Python as a dictionary.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace enum_values {

// The built-in document (UTF-8, two-space indentation).
extern const std::string_view kDataEnumValuesText;

// A fresh copy of the parsed table: eighteen objects mapping member names to
// wire values. Parsed once per process on first use; an unreadable document
// gives the empty object.
nlohmann::json data_enum_values();

}  // namespace enum_values
