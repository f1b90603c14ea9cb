// The remote connection: a libSQL server spoken to in Hrana over HTTP
// ("POST {base}/v2/pipeline", JSON), through the one HTTP engine. Every run
// is one pipeline on a fresh stream: a batch whose steps run only while the
// previous ones succeeded, then a close. Nothing is kept on the server
// between runs, so no stream can expire under an idle storage and no
// server-given address is ever followed.
#include <algorithm>
#include <string>

#include "http_engine.hpp"
#include "json_text.hpp"
#include "records.hpp"
#include "shared_client.hpp"
#include "text.hpp"
#include "tracing/database.hpp"
#include "tracing/hrana.hpp"

namespace tracing::db {

namespace {

class RemoteConnection final : public Connection {
 public:
  RemoteConnection(std::string url, std::string token, http_engine::Client client)
      : url_(std::move(url)), token_(std::move(token)), client_(std::move(client)) {}

  boost::asio::awaitable<TracingResult<std::vector<StmtResult>>> run(std::span<const Stmt> stmts,
                                                                     bool atomic) override {
    hrana::BatchShape shape;
    http_engine::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers.set("Authorization", "Bearer " + token_);
    req.headers.set("Content-Type", "application/json");
    req.body = hrana::build_pipeline(stmts, atomic, shape);
    auto answer = co_await client_.send(std::move(req));
    if (!answer) co_return err(TracingError::database("request to the database server failed: " + answer.error().text));
    const http_engine::Response& resp = *answer;
    if (resp.status < 200 || resp.status > 299) co_return err(http_failure(resp));
    co_return hrana::read_pipeline(resp.body, shape);
  }

 private:
  // The status and what the server said, never the request's headers.
  static TracingError http_failure(const http_engine::Response& resp) {
    std::string detail;
    // An error answer worth reading as JSON is short; a large one is only
    // quoted, never built into a value.
    constexpr std::size_t kMaxErrorJson = std::size_t{1} << 20;
    if (resp.body.size() <= kMaxErrorJson) {
      auto parsed = json_text::parse(resp.body);
      if (parsed && parsed->is_object()) {
        for (const char* key : {"message", "error"}) {
          const auto it = parsed->find(key);
          if (it != parsed->end() && it->is_string()) {
            detail = it->get<std::string>();
            break;
          }
        }
      }
    }
    if (detail.empty()) detail = text::utf8_lossy_prefix(resp.body, 200);
    std::string msg = "the database server answered HTTP " + std::to_string(resp.status);
    if (!detail.empty()) {
      // The server's own words: escaped, they can neither drive a terminal
      // nor start a line of their own where the error is printed.
      msg += ": ";
      records::append_control_escaped(msg, detail);
    }
    return TracingError::database(std::move(msg));
  }

  std::string url_;
  std::string token_;
  http_engine::Client client_;
};

}  // namespace

TracingResult<std::unique_ptr<Connection>> open_remote(const std::string& url, const std::string& auth_token,
                                                       std::chrono::milliseconds timeout) {
  if (!http_engine::is_valid_header_value(auth_token)) {
    return err(TracingError::database("the auth token holds characters that cannot be sent in a header"));
  }
  http_engine::ClientConfig config;
  config.total_timeout = timeout;
  config.connect_timeout = std::min(timeout, std::chrono::milliseconds(10'000));
  config.max_redirects = 0;  // the token goes to the named server only
  config.verify_tls = true;
  // The same bound as every other answer the module reads whole: a server
  // that answers without end cannot take the process's memory with it.
  config.max_body_size = shared_client::kMaxBodyBytes;
  auto client = http_engine::Client::create(std::move(config));
  if (!client) return err(TracingError::database("failed to set up the HTTPS connector: " + client.error().text));
  return std::unique_ptr<Connection>(
      std::make_unique<RemoteConnection>(hrana::pipeline_url(url), auth_token, std::move(client).value()));
}

}  // namespace tracing::db
