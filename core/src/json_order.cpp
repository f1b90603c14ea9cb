#include "json_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace json_order {
namespace {

using Kind = Json::value_t;

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// Unsigned integers are integers like any other; floats join them as numbers
// unless the two are kept apart.
Kind kind(const Json& v, Numbers numbers) {
  switch (v.type()) {
    case Kind::number_unsigned:
      return Kind::number_integer;
    case Kind::number_float:
      return numbers == Numbers::by_value ? Kind::number_integer : Kind::number_float;
    default:
      return v.type();
  }
}

bool negative_integer(const Json& v) { return !v.is_number_unsigned() && v.get<std::int64_t>() < 0; }

// Negative integers are int64 in either representation, the others fit
// uint64, so each pair meets in one type without wrapping.
int compare_integers(const Json& a, const Json& b) {
  const bool an = negative_integer(a), bn = negative_integer(b);
  if (an != bn) return an ? -1 : 1;
  if (an) return three_way(a.get<std::int64_t>(), b.get<std::int64_t>());
  return three_way(a.get<std::uint64_t>(), b.get<std::uint64_t>());
}

// A float within the integer's range is split into its integral part, which
// converts exactly, and the fraction left over; outside the range the sign
// alone decides. (-0.0 counts as 0.)
int compare_unsigned_float(std::uint64_t u, double d) {
  constexpr double kTwo64 = 18446744073709551616.0;
  if (d < 0) return 1;
  if (d >= kTwo64) return -1;
  const double whole = std::trunc(d);
  const auto w = static_cast<std::uint64_t>(whole);
  if (u != w) return u < w ? -1 : 1;
  return whole < d ? -1 : 0;
}

int compare_negative_float(std::int64_t i, double d) {
  constexpr double kMinusTwo63 = -9223372036854775808.0;
  if (d >= 0) return -1;
  if (d < kMinusTwo63) return 1;
  const double whole = std::trunc(d);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return i < w ? -1 : 1;
  return d < whole ? 1 : 0;
}

// NaN orders after every other number and ties with NaN.
int compare_integer_float(const Json& i, double d) {
  if (std::isnan(d)) return -1;
  if (negative_integer(i)) return compare_negative_float(i.get<std::int64_t>(), d);
  return compare_unsigned_float(i.get<std::uint64_t>(), d);
}

int compare_floats(double x, double y) {
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return three_way(xn, yn);
  return three_way(x, y);
}

int compare_numbers(const Json& a, const Json& b) {
  const bool af = a.is_number_float(), bf = b.is_number_float();
  if (af && bf) return compare_floats(a.get<double>(), b.get<double>());
  if (bf) return compare_integer_float(a, b.get<double>());
  if (af) return -compare_integer_float(b, a.get<double>());
  return compare_integers(a, b);
}

int compare_binaries(const Json::binary_t& x, const Json::binary_t& y) {
  if (const int c = three_way(static_cast<const std::vector<std::uint8_t>&>(x),
                              static_cast<const std::vector<std::uint8_t>&>(y)))
    return c;
  if (const int c = three_way(x.has_subtype(), y.has_subtype())) return c;
  return three_way(x.subtype(), y.subtype());
}

}  // namespace

int compare(const Json& a, const Json& b, Numbers numbers) {
  // By the enumerators' values: nlohmann's own operator< on them ranks all
  // numbers alike.
  const Kind k = kind(a, numbers);
  if (const int c = three_way(static_cast<int>(k), static_cast<int>(kind(b, numbers)))) return c;
  switch (k) {
    case Kind::boolean:
      return three_way(a.get<bool>(), b.get<bool>());
    case Kind::number_integer:
    case Kind::number_float:
      return compare_numbers(a, b);
    case Kind::string:
      return a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    case Kind::binary:
      return compare_binaries(a.get_binary(), b.get_binary());
    case Kind::array: {
      const std::size_t n = std::min(a.size(), b.size());
      for (std::size_t i = 0; i < n; ++i)
        if (const int c = compare(a[i], b[i], numbers)) return c;
      return three_way(a.size(), b.size());
    }
    case Kind::object: {
      auto ia = a.begin(), ib = b.begin();
      for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (const int c = ia.key().compare(ib.key())) return c;
        if (const int c = compare(*ia, *ib, numbers)) return c;
      }
      return three_way(a.size(), b.size());
    }
    default:  // null, discarded
      return 0;
  }
}

bool equals_itself(const Json& v) {
  if (v.is_number_float()) return !std::isnan(v.get<double>());
  if (v.is_discarded()) return false;
  if (v.is_structured())
    for (const Json& item : v)
      if (!equals_itself(item)) return false;
  return true;
}

}  // namespace json_order
