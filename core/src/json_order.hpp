// One total order over JSON values, for code that finds an equal value in an
// ordered set instead of comparing with every one listed.
//
// Values of different kinds order by kind; strings bytewise; arrays
// lexicographically; objects by their (key, value) sequence, keys in the
// byte order our values keep them in. Numbers compare by their exact
// mathematical value across int64, uint64 and double: nothing passes through
// a cast that rounds or wraps. Two values are equal when neither orders
// before the other, and that equality is an equivalence.
//
// It departs from nlohmann's operator== in two places, both where that one
// casts: an unsigned integer of 2^63 or more no longer equals the negative
// integer with the same bits (2^64 - 1 is not -1), and an integer past 2^53
// equals only a float of exactly its value, not every integer that rounds to
// that float.
//
// A value holding NaN anywhere equals nothing, itself included; the order
// still places it (NaN after every other number) so that it stays total, but
// callers test `equals_itself` and keep such values out of their sets.
#pragma once

#include <nlohmann/json.hpp>

namespace json_order {

using Json = nlohmann::json;

// How integers meet floats: by value (1 equals 1.0), or kept apart as two
// kinds (every integer orders before every float).
enum class Numbers { by_value, kinds_apart };

// Negative, zero or positive as `a` orders before, with or after `b`.
int compare(const Json& a, const Json& b, Numbers numbers);

// False for a value holding NaN (or a discarded value) anywhere.
bool equals_itself(const Json& v);

template <Numbers numbers>
struct Less {
  bool operator()(const Json& a, const Json& b) const { return compare(a, b, numbers) < 0; }
  bool operator()(const Json* a, const Json* b) const { return compare(*a, *b, numbers) < 0; }
};

}  // namespace json_order
