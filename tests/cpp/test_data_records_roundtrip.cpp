// Round trips over generated data records: whatever is written, in compact
// text, as a JSON value, positionally, or through a source, reads back as the
// same record and writes the same text again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "data/artifacts.hpp"
#include "data/objectives.hpp"
#include "data/rewards.hpp"
#include "data/rubrics.hpp"
#include "record_test_support.hpp"

namespace {

using namespace data;
using record_test::J;
using record_test::JsonSource;
using records::Json;

using Rng = std::mt19937_64;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

// Draws a value in 0..n-1 by modulo, so n must be nonzero; pick(r, 7), for example, gives 0
// through 6.
std::size_t pick(Rng& r, std::size_t n) { return static_cast<std::size_t>(r() % n); }

std::string gen_string(Rng& r) {
  // Quotes, escapes, controls, DEL, multi-byte and astral characters.
  static const char* const kFragments[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x01", "\x7f",
                                        "é", "€", "😀", "/", "{", "null"};
  std::string s;
  // Joins zero to six fragments from the table, so the result may be empty.
  for (std::size_t n = pick(r, 7); n > 0; --n) s += kFragments[pick(r, std::size(kFragments))];
  return s;
}

double gen_double(Rng& r) {
  // Five branches, but cases 3 and 4 fall into the default, so raw bit patterns come up two times
  // in five. Case 0 gives whole numbers from -1000 to 1000, case 1 gives thousandths from 0 to
  // 999.999, and case 2 gives negative zero.
  switch (pick(r, 5)) {
    case 0: return static_cast<double>(static_cast<std::int64_t>(r() % 2001) - 1000);
    case 1: return static_cast<double>(r() % 1000000) / 1000.0;
    case 2: return -0.0;
    default: {
      // Any finite bit pattern: subnormals, huge and tiny exponents.
      for (;;) {
        const std::uint64_t bits = r();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Keeps only finite values, drawing again whenever the bits form an infinity or a NaN.
        if (std::isfinite(d)) return d;
      }
    }
  }
}

Json gen_json(Rng& r, int depth) {
  // Below depth 3 all eight kinds can come up. At depth 3 only the six scalar kinds can, so arrays
  // and objects nest at most three levels deep.
  switch (pick(r, depth < 3 ? 8 : 6)) {
    case 0: return nullptr;
    case 1: return pick(r, 2) == 0;
    case 2: return static_cast<std::int64_t>(r());
    case 3: return static_cast<std::uint64_t>(r());
    case 4: return gen_double(r);
    case 5: return gen_string(r);
    case 6: {
      Json a = Json::array();
      for (std::size_t n = pick(r, 4); n > 0; --n) a.push_back(gen_json(r, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // A repeated key overwrites the earlier entry, so an object can end up with fewer than n
      // members.
      for (std::size_t n = pick(r, 4); n > 0; --n) o[gen_string(r)] = gen_json(r, depth + 1);
      return o;
    }
  }
}

// Declared ahead because gen and gen_record call each other for nested records.
void gen_record(const records::RecordDesc& d, void* rec, Rng& r);

template <class T>
void gen(T& out, Rng& r) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = gen_string(r);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = pick(r, 2) == 0;
  } else if constexpr (std::is_same_v<T, double>) {
    out = gen_double(r);
  } else if constexpr (std::is_integral_v<T>) {
    switch (pick(r, 3)) {
      case 0: out = std::numeric_limits<T>::min(); break;
      case 1: out = std::numeric_limits<T>::max(); break;
      default: out = static_cast<T>(r());
    }
  } else if constexpr (std::is_enum_v<T>) {
    // Picks an index below the size of the enum's wire list and casts it to the enum.
    out = static_cast<T>(pick(r, enum_desc(T{}).wire.size()));
  } else if constexpr (std::is_same_v<T, Json>) {
    out = gen_json(r, 0);
  } else if constexpr (is_optional<T>::value) {
    // One time in three the optional is left empty; otherwise a fresh value is built in place and
    // filled.
    if (pick(r, 3) == 0)
      out.reset();
    else
      gen(out.emplace(), r);
    // A held null is written as null and so reads back as nothing.
    if constexpr (std::is_same_v<T, std::optional<Json>>)
      if (out && out->is_null()) out.reset();
  } else if constexpr (is_vector<T>::value) {
    out.clear();
    for (std::size_t n = pick(r, 4); n > 0; --n) gen(out.emplace_back(), r);
  } else if constexpr (is_map<T>::value) {
    out.clear();
    // Keys come from gen_string, so a repeated key fills the same entry again.
    for (std::size_t n = pick(r, 4); n > 0; --n) gen(out[gen_string(r)], r);
  } else if constexpr (std::is_same_v<T, ArtifactContent>) {
    // Holds either plain text or a Structured value, each chosen half the time.
    if (pick(r, 2) == 0)
      out.value = gen_string(r);
    else
      gen(out.value.template emplace<ArtifactContent::Structured>(), r);
  } else {
    // Any other type is treated as a record: its descriptor is found through a typed null pointer,
    // and its fields are filled one by one.
    gen_record(record_desc(static_cast<const T*>(nullptr)), &out, r);
  }
}

// Field tables name their types only through TypeOps; this maps each back to
// a generator.
using GenFn = void (*)(void*, Rng&);
template <class T>
std::pair<const records::TypeOps*, GenFn> entry() {
  // Pairs the address of the type's TypeOps with a generator that casts the untyped field pointer
  // back to T.
  return {&records::detail::type_ops<T>, [](void* p, Rng& r) { gen(*static_cast<T*>(p), r); }};
}
const std::map<const records::TypeOps*, GenFn>& generators() {
  // Built once on first use. Lookups match TypeOps by address, so a field type not listed here has
  // no generator.
  static const std::map<const records::TypeOps*, GenFn> kMap = {
      entry<std::string>(), entry<double>(), entry<bool>(), entry<std::int32_t>(),
      entry<std::optional<std::string>>(), entry<std::optional<double>>(), entry<std::optional<bool>>(),
      entry<std::optional<std::int32_t>>(), entry<std::optional<std::int64_t>>(),
      entry<ObjectiveKey>(), entry<ObjectiveDirection>(), entry<RewardType>(), entry<RewardScope>(),
      entry<RewardSource>(), entry<ApplicationStatus>(), entry<std::optional<RewardType>>(),
      entry<std::optional<RewardSource>>(), entry<std::optional<ApplicationErrorType>>(),
      entry<JsonMap>(), entry<NumberMap>(), entry<StringMap>(), entry<std::optional<JsonMap>>(),
      entry<Json>(), entry<std::optional<Json>>(), entry<std::vector<double>>(),
      entry<std::vector<std::string>>(), entry<std::vector<Criterion>>(), entry<std::vector<CriterionExample>>(),
      entry<std::map<std::string, CriterionScoreData>>(), entry<std::optional<RubricAssignment>>(),
      entry<std::vector<Artifact>>(), entry<ArtifactContent>(),
  };
  return kMap;
}

void gen_record(const records::RecordDesc& d, void* rec, Rng& r) {
  for (const auto& f : d.fields) {
    auto it = generators().find(f.ops);
    if (it == generators().end()) {
      // The record then stays short of that field and the test fails, naming the record and the
      // field.
      ADD_FAILURE() << "no generator for " << d.name << "." << f.name;
      continue;
    }
    it->second(f.member(rec), r);
  }
}

// The record's positional form, built field by field.
Json array_form(const records::RecordDesc& d, const void* rec) {
  // Writes each field through its own TypeOps into a fresh sink, giving one array element per
  // field in descriptor order. The const_cast exists only because member takes a non-const
  // pointer; the fields are only read.
  Json arr = Json::array();
  for (const auto& f : d.fields) {
    records::JsonSink s;
    f.ops->write(s, f.member(const_cast<void*>(rec)));
    arr.push_back(s.take());
  }
  return arr;
}

template <class T>
void round_trips(std::uint64_t seed, int count) {
  Rng r(seed);
  const records::RecordDesc& d = record_desc(static_cast<const T*>(nullptr));
  for (int i = 0; i < count; ++i) {
    T rec{};
    gen(rec, r);
    const std::string text = records::to_text(rec);
    SCOPED_TRACE(text);

    // ASSERT_TRUE returns only from this lambda, so a failed read skips just that form's
    // comparisons, and the other forms are still checked.
    auto check = [&](const char* form, const auto& back) {
      ASSERT_TRUE(back.ok()) << form << ": " << back.error().display();
      EXPECT_TRUE(*back == rec) << form;
      EXPECT_EQ(records::to_text(*back), text) << form;
    };
    check("text", records::from_text<T>(text));
    const Json v = records::to_json(rec);
    // The JSON value must equal the parsed text, tying the value path to the text path.
    EXPECT_EQ(v, J(text));
    check("value", records::from_json<T>(v));
    check("array", records::from_json<T>(array_form(d, &rec)));
    JsonSource src(v);
    check("source", records::from_source<T>(src));
    // Stops at the first record with a failure, so one fault does not repeat across the remaining
    // records.
    if (::testing::Test::HasFailure()) return;
  }
}

// Names a record type and holds the runner instantiated for it.
struct RoundTripCase {
  const char* record;
  void (*run)(std::uint64_t seed, int count);
};

TEST(DataRecordsRoundTrip, GeneratedRecordsReadBackUnchanged) {
  const RoundTripCase cases[] = {
      {"ObjectiveSpec", &round_trips<ObjectiveSpec>},
      {"RewardObservation", &round_trips<RewardObservation>},
      {"EventObjectiveAssignment", &round_trips<EventObjectiveAssignment>},
      {"OutcomeObjectiveAssignment", &round_trips<OutcomeObjectiveAssignment>},
      {"InstanceObjectiveAssignment", &round_trips<InstanceObjectiveAssignment>},
      {"EventRewardRecord", &round_trips<EventRewardRecord>},
      {"OutcomeRewardRecord", &round_trips<OutcomeRewardRecord>},
      {"RewardAggregates", &round_trips<RewardAggregates>},
      {"CalibrationExample", &round_trips<CalibrationExample>},
      {"GoldExample", &round_trips<GoldExample>},
      {"Rubric", &round_trips<Rubric>},
      {"Criterion", &round_trips<Criterion>},
      {"CriterionExample", &round_trips<CriterionExample>},
      {"RubricAssignment", &round_trips<RubricAssignment>},
      {"CriterionScoreData", &round_trips<CriterionScoreData>},
      {"Judgement", &round_trips<Judgement>},
      {"Artifact", &round_trips<Artifact>},
      {"ArtifactBundle", &round_trips<ArtifactBundle>},
      {"ContextOverride", &round_trips<ContextOverride>},
      {"ContextOverrideStatus", &round_trips<ContextOverrideStatus>},
  };
  // Each type gets the next seed in turn, so a given type's records depend only on its place in
  // the list.
  std::uint64_t seed = 0x5eed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // Runs 300 generated records per type, with the type's name traced on any failure.
    c.run(seed++, 300);
  }
}

}  // namespace
