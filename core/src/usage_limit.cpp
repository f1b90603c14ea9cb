// Reading the body of an HTTP 429 usage-limit answer into UsageLimitInfo.
#include <fmt/format.h>

#include "build_config.hpp"
#include "errors.hpp"
#include "json_text.hpp"
#include "records.hpp"
#include "text.hpp"

namespace {

// The usage fields, found both inside "detail" and at the top level.
struct ParsedRateLimitFields {
  // Every field is optional so that a body lacking any of them still decodes; which ones are
  // required is decided in from_http_429.
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<double> limit;
  // Read as a fallback for current when current itself is absent.
  std::optional<double> current;
  std::optional<double> current_active;
  std::optional<std::string> tier;
  std::optional<std::int64_t> retry_after_seconds;
};

// The unused pointer parameter only selects this overload for the type; the table maps each field
// to its JSON key.
const records::RecordDesc& record_desc(const ParsedRateLimitFields*) {
  static constexpr records::FieldDesc kFields[] = {
      records::opt<&ParsedRateLimitFields::error>("error"),
      records::opt<&ParsedRateLimitFields::code>("code"),
      records::opt<&ParsedRateLimitFields::message>("message"),
      records::opt<&ParsedRateLimitFields::limit>("limit"),
      records::opt<&ParsedRateLimitFields::current>("current"),
      records::opt<&ParsedRateLimitFields::current_active>("current_active"),
      records::opt<&ParsedRateLimitFields::tier>("tier"),
      records::opt<&ParsedRateLimitFields::retry_after_seconds>("retry_after_seconds"),
  };
  static constexpr records::RecordDesc kDesc{"ParsedRateLimitFields", kFields};
  return kDesc;
}

// The whole body: "detail" plus the same fields read from the top level.
struct ParsedRateLimitBody {
  std::optional<ParsedRateLimitFields> detail;
  // Read by flat from the same object that holds detail, so a top-level message or limit lands
  // here.
  ParsedRateLimitFields top;
};

const records::RecordDesc& record_desc(const ParsedRateLimitBody*) {
  static constexpr records::FieldDesc kFields[] = {
      records::opt<&ParsedRateLimitBody::detail>("detail"),
      records::flat<&ParsedRateLimitBody::top>(),
  };
  static constexpr records::RecordDesc kDesc{"ParsedRateLimitBody", kFields};
  return kDesc;
}

// Returns a reference to one of the arguments, so both must outlive its use; a wins whenever it
// holds a value.
template <class T>
const std::optional<T>& first_present(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

constexpr std::string_view kExpectedDetail = "Expected detail object with {message, limit, current, tier}.";

}  // namespace

// Each required value is taken from detail first and from the top level second. A value that stays
// missing, a body that is not JSON, or a body without detail gives a protocol error quoting the
// escaped body. For example, detail {message:"m",limit:10,current_active:11,tier:"free"} with a
// top-level current of 3 gives current 11.
Result<UsageLimitInfo, CoreError> UsageLimitInfo::from_http_429(std::string_view api,
                                                                const HttpErrorDetail& detail) {
  // With no snippet the text "<empty>" is parsed, which is not JSON, so the result is the
  // not-valid-JSON error.
  const std::string_view body = detail.body_snippet ? std::string_view(*detail.body_snippet) : "<empty>";
  auto corrupted = [&](std::string_view what) {
    std::string text =
        fmt::format("Corrupted HTTP 429 rate-limit payload for api '{}': {} status={} url={} body_snippet=", api,
                    what, detail.status, detail.url);
    // The server's text, shown safe to print.
    records::append_control_escaped(text, body);
    return err(CoreError::protocol(std::move(text)));
  };

  auto value = json_text::parse(body);
  if (!value.ok()) return corrupted(fmt::format("body is not valid JSON ({}).", value.error().display()));
  auto parsed = records::from_json<ParsedRateLimitBody>(*value);
  if (!parsed.ok())
    return corrupted(fmt::format("payload schema mismatch ({}). {}", parsed.error().display(), kExpectedDetail));

  // Only the detail object must exist; each field inside it may still come from the top level.
  if (!parsed->detail)
    return corrupted(fmt::format("required key `detail` is missing or not an object. {}", kExpectedDetail));
  const ParsedRateLimitFields& d = *parsed->detail;
  const ParsedRateLimitFields& top = parsed->top;

  const auto& message_source = first_present(d.message, top.message);
  if (!message_source) return corrupted("missing required field `detail.message` (string).");
  const auto& limit = first_present(d.limit, top.limit);
  if (!limit) return corrupted("missing required field `detail.limit` (number).");
  // The detail's usage wins as a group: its "current_active" beats a
  // top-level "current".
  const auto& current = (d.current || d.current_active) ? first_present(d.current, d.current_active)
                                                        : first_present(top.current, top.current_active);
  if (!current) return corrupted("missing required field `detail.current` (number).");
  const auto& tier = first_present(d.tier, top.tier);
  // A blank tier in detail wins over the top level's tier and is then rejected.
  if (!tier || text::is_blank(*tier)) return corrupted("missing required field `detail.tier` (non-empty string).");

  UsageLimitInfo info;
  // Only the detail's own "error" and "code" name what was exceeded.
  // The kit's exception shows this text as it stands: it is stored safe to
  // print.
  records::append_control_escaped(info.message, d.error ? *d.error : d.code ? *d.code : *message_source);
  info.api = std::string(api);
  info.current = *current;
  info.limit = *limit;
  info.tier = *tier;
  // Left none when neither level has it.
  info.retry_after_seconds = first_present(d.retry_after_seconds, top.retry_after_seconds);
  info.upgrade_url = build_config::kPricingUrl;
  return info;
}
