// TraceUploadClient: hands a finished trace to storage the backend grants.
// One POST to the backend for a one-time upload URL (through HttpClient,
// with the API key), then one PUT of the trace's compact JSON to that URL
// through a plain client that carries no credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors.hpp"
#include "http.hpp"
#include "records.hpp"

namespace trace_upload {

using Json = nlohmann::json;

struct UploadUrlResponse {
  std::string trace_id;
  std::string trace_ref;
  std::string upload_url;
  std::int64_t expires_in_seconds = 0;
  std::string storage_key;
  std::optional<std::int64_t> max_size_bytes;

  bool operator==(const UploadUrlResponse&) const = default;
};

const records::RecordDesc& record_desc(const UploadUrlResponse*);

// The backend's errors, by kind only: no status is singled out.
CoreError map_http_error(http::HttpError e);

// The URL without its user information, query and fragment: what error
// texts may show of a granted (presigned) URL, whose query is a credential
// too.
std::string redact_url(std::string_view url);

class TraceUploadClient {
 public:
  static CoreResult<TraceUploadClient> create(std::string_view base_url, std::string_view api_key,
                                              std::uint64_t timeout_secs);

  const std::string& base_url() const noexcept { return base_url_; }
  std::uint64_t timeout_secs() const noexcept { return timeout_secs_; }

  // Byte length of the trace's compact JSON text.
  static CoreResult<std::size_t> trace_size(const Json& trace);
  // True when the compact text is longer than `threshold_bytes`.
  static CoreResult<bool> should_upload(const Json& trace, std::size_t threshold_bytes);

  boost::asio::awaitable<CoreResult<UploadUrlResponse>> create_upload_url(
      std::optional<std::string> content_type, std::optional<std::int64_t> expires_in_seconds) const;
  // The granted URL's trace_ref.
  boost::asio::awaitable<CoreResult<std::string>> upload_trace(const Json& trace,
                                                               std::optional<std::string> content_type,
                                                               std::optional<std::int64_t> expires_in_seconds) const;

 private:
  TraceUploadClient(http::HttpClient client, std::string base_url, std::uint64_t timeout_secs)
      : client_(std::move(client)), base_url_(std::move(base_url)), timeout_secs_(timeout_secs) {}

  http::HttpClient client_;
  std::string base_url_;
  std::uint64_t timeout_secs_;
};

}  // namespace trace_upload
