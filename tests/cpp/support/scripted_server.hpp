// A scripted HTTP/1.1 server for tests: runs in threads of the test binary,
// records every request, answers each with what the script returns (status,
// headers, body, delays, chunked pieces), counts accepted connections, and
// can speak TLS with a throw-away certificate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared without case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait before sending anything.
  std::chrono::milliseconds delay{0};
  // When not empty, the body is sent chunked: each piece after its delay
  // (and `body` is ignored).
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  // Keep the connection open this long after the head and pieces, without
  // ending the body (for streams that never end).
  std::chrono::milliseconds hold_open{0};
  // When set, these bytes go out as they are in place of an answer (after
  // `delay`), and then the connection is closed: for broken answers.
  std::optional<std::string> raw;
};

// An answer with `body` as its JSON content.
inline Answer json_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// Files of a throw-away CA and a server certificate for 127.0.0.1 and
// localhost, made with the openssl command. None when that is unavailable.
struct TestCertificates {
  std::string dir;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  static std::optional<TestCertificates> make();
};

class ScriptedServer {
 public:
  using Script = std::function<Answer(const RecordedRequest&)>;

  explicit ScriptedServer(Script script, const TestCertificates* tls = nullptr);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" (or https).
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;
  std::size_t accepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
