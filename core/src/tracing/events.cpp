/*
 * Describes each event record to the records library as a static table of fields, and reads and
 * writes the `TracingEvent` union as one JSON object tagged by "event_type". Each kind's table
 * flattens `base`, so the shared fields sit beside the kind's own. The writer emits the tag member
 * first and then the fields the kind's description lists. The reader finds the tag, maps it to a
 * variant index by its position in `kTags`, and then reads the whole object with that kind's
 * codec. The order of `kTags` must match the order of the variant's alternatives, because both
 * `tag()` and the writer index it by `value.index()`.
 */
#include "tracing/events.hpp"

#include <array>

namespace tracing {

using records::dflt;

// The pointer argument only picks the overload and is never read, so a null pointer of the right
// type is enough. The strings are the JSON keys of the fields.
const records::RecordDesc& record_desc(const BaseEventFields*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&BaseEventFields::system_instance_id>("system_instance_id"),
      dflt<&BaseEventFields::time_record>("time_record"),
      dflt<&BaseEventFields::metadata>("metadata"),
      dflt<&BaseEventFields::event_metadata>("event_metadata"),
  };
  // Being a function-local `static constexpr`, the returned reference stays valid for the whole
  // program, so callers may keep it.
  static constexpr records::RecordDesc kDesc{"BaseEventFields", kFields};
  return kDesc;
}

// `flat` puts the base fields at this object's own level rather than under a key of their own.
const records::RecordDesc& record_desc(const LMCAISEvent*) {
  using E = LMCAISEvent;
  static constexpr records::FieldDesc kFields[] = {
      records::flat<&E::base>(),
      dflt<&E::model_name>("model_name"),
      dflt<&E::provider>("provider"),
      dflt<&E::input_tokens>("input_tokens"),
      dflt<&E::output_tokens>("output_tokens"),
      dflt<&E::total_tokens>("total_tokens"),
      dflt<&E::cost_usd>("cost_usd"),
      dflt<&E::latency_ms>("latency_ms"),
      dflt<&E::span_id>("span_id"),
      dflt<&E::trace_id>("trace_id"),
      dflt<&E::call_records>("call_records"),
      dflt<&E::system_state_before>("system_state_before"),
      dflt<&E::system_state_after>("system_state_after"),
  };
  // The type name given here travels with the description; the tagged reader builds its own
  // "struct ..." names for its array-form error.
  static constexpr records::RecordDesc kDesc{"LMCAISEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const EnvironmentEvent*) {
  using E = EnvironmentEvent;
  static constexpr records::FieldDesc kFields[] = {
      records::flat<&E::base>(),
      dflt<&E::reward>("reward"),
      dflt<&E::terminated>("terminated"),
      dflt<&E::truncated>("truncated"),
      dflt<&E::system_state_before>("system_state_before"),
      dflt<&E::system_state_after>("system_state_after"),
  };
  static constexpr records::RecordDesc kDesc{"EnvironmentEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const RuntimeEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      records::flat<&RuntimeEvent::base>(),
      dflt<&RuntimeEvent::actions>("actions"),
  };
  static constexpr records::RecordDesc kDesc{"RuntimeEvent", kFields};
  return kDesc;
}

namespace {

// Position i is the tag of variant alternative i: 0 is `LMCAISEvent`, 1 is `EnvironmentEvent`, 2
// is `RuntimeEvent`. Reordering either list mislabels events.
constexpr std::array<std::string_view, 3> kTags = {"cais", "environment", "runtime"};
constexpr std::string_view kTagKey = "event_type";
// The expectation text used in the unknown-variant error, kept in step with `kTags` by hand.
constexpr std::string_view kTagExpectation = "one of `cais`, `environment`, `runtime`";

// The writer uses this to get both the member count and the fields of the active kind.
template <class K>
const records::RecordDesc& kind_desc() {
  return records::Codec<K>::desc();
}

// The variant index a tag value names.
bool read_tag(const Json& v, std::size_t& index, std::string& e) {
  // A tag that is not a string fails as a type error; the comma expression stores the message and
  // yields false.
  if (!v.is_string()) return e = records::invalid_type(v, "variant identifier"), false;
  const auto& s = v.get_ref<const std::string&>();
  // The match is exact and case-sensitive. For example, "Runtime" matches no entry and falls
  // through to the unknown-variant error.
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (s == kTags[i]) {
      index = i;
      return true;
    }
  }
  e = records::unknown_variant(s, kTagExpectation);
  return false;
}

// The kind is read into a default-constructed value and is only emplaced on success, so `out`
// keeps its old alternative when the read fails.
template <std::size_t I>
bool read_kind(const Json& object, TracingEvent& out, std::string& e) {
  using K = std::variant_alternative_t<I, decltype(TracingEvent::value)>;
  K kind{};
  // The tag key names no field of a kind, so the kind reads past it.
  if (!records::Codec<K>::read(object, kind, e)) return false;
  out.value.template emplace<I>(std::move(kind));
  return true;
}

// Used only for the array-form error. `read_tag` yields only 0 to 2, so `default` stands for index
// 2.
std::string_view kind_name(std::size_t index) {
  switch (index) {
    case 0: return "struct LMCAISEvent";
    case 1: return "struct EnvironmentEvent";
    default: return "struct RuntimeEvent";
  }
}

}  // namespace

// Follows the active alternative's position, so the tag always agrees with what the writer emits.
std::string_view TracingEvent::tag() const noexcept { return kTags[value.index()]; }

const BaseEventFields& TracingEvent::base() const noexcept {
  // Every alternative has a `base` member, which lets the generic lambda compile for each of them.
  return std::visit([](const auto& k) -> const BaseEventFields& { return k.base; }, value);
}

// Only a JSON object can succeed. An array still has its first element checked as a tag, so a bad
// tag is reported before the array itself is refused; any other value is a type error.
bool read_tracing_event(const Json& v, TracingEvent& out, std::string& e) {
  std::size_t index = 0;
  if (v.is_object()) {
    const auto& obj = v.get_ref<const Json::object_t&>();
    // The lookup needs the map's `std::string` key type, hence the copy of the view.
    const auto tag = obj.find(std::string(kTagKey));
    // An object without "event_type" fails here, before any field of a kind is read.
    if (tag == obj.end()) return e = records::missing_field(kTagKey), false;
    if (!read_tag(tag->second, index, e)) return false;
    // The kind is read from the whole object, as a buffered value is.
    records::BufferedContentScope buffered;
    // `index` comes from `read_tag`, so it is 0, 1 or 2.
    switch (index) {
      case 0: return read_kind<0>(v, out, e);
      case 1: return read_kind<1>(v, out, e);
      default: return read_kind<2>(v, out, e);
    }
  }
  if (v.is_array()) {
    const auto& arr = v.get_ref<const Json::array_t&>();
    // An empty array has no tag and is reported as a missing "event_type".
    if (arr.empty()) return e = records::missing_field(kTagKey), false;
    if (!read_tag(arr.front(), index, e)) return false;
    // The rest is a sequence, and no kind has an array form.
    e = records::invalid_type(Json::array(), kind_name(index));
    return false;
  }
  // Numbers, strings, booleans and null all end here.
  e = records::invalid_type(v, "internally tagged enum TracingEvent");
  return false;
}

// Writes `{"event_type": tag, ...fields}`. The member count passed to `begin_object` is the kind's
// own count plus one for the tag.
void write_tracing_event(records::Sink& s, const TracingEvent& e) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        const records::RecordDesc& d = kind_desc<K>();
        // The `+ 1` accounts for the "event_type" member written just below; without it the count
        // given to the sink would be one short.
        s.begin_object(records::record_member_count(d) + 1);
        s.write_key(kTagKey);
        s.write_string(kTags[e.value.index()]);
        records::write_record_fields(d, s, &kind);
        s.end_object();
      },
      e.value);
}

}  // namespace tracing
