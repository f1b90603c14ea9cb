/*
 * Finds, downloads and starts the cloudflared client. Lookup tries ~/.orvan/bin first, then PATH
 * when asked, then fixed system paths and ~/bin. Installation fetches a JSON metadata document
 * over HTTPS, downloads the url it names, checks its sha256 when one is given, and writes a plain,
 * gzip or tar.gz payload into ~/.orvan/bin through an exclusive temporary file on the blocking
 * pool. Opening a tunnel spawns the client and polls its log lines until a quick-tunnel URL or a
 * connection line appears, a deadline passes or the child exits; KillUnlessKept kills the child on
 * every path that does not hand it out.
 */
#include "tunnels/cloudflared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "build_config.hpp"
#include "env.hpp"
#include "http_engine.hpp"
#include "json_text.hpp"
#include "text.hpp"
#include "tunnels/offload.hpp"
#include "tunnels/test_hooks.hpp"
#include "tunnels/verify.hpp"
#include "utils.hpp"

namespace tunnels::cloudflared {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kExecutable = "cloudflared";

#if defined(__APPLE__)
constexpr const char* kOsName = "macos";
#else
constexpr const char* kOsName = "linux";
#endif
#if defined(__aarch64__) || defined(__arm64__)
constexpr const char* kArchName = "arm64";
#elif defined(__x86_64__)
constexpr const char* kArchName = "amd64";
#elif defined(__arm__)
constexpr const char* kArchName = "arm";
#else
constexpr const char* kArchName = "386";
#endif

// Largest download taken, and largest executable unpacked from it.
constexpr std::size_t kMaxDownload = std::size_t{512} << 20;
// 1 GiB, checked against the running total of unpacked bytes; the 512 MiB download cap is set as
// the HTTP client's body size limit in fetch.
constexpr std::int64_t kMaxUnpacked = std::int64_t{1} << 30;

// A HOME that is unset, empty or not absolute counts as none, so every path built from it is
// absolute.
std::optional<fs::path> home() {
  auto h = env::get("HOME");
  if (!h || h->empty() || (*h)[0] != '/') return std::nullopt;
  return fs::path(*h);
}

// Exists with links followed: any kind of entry, not a dangling link.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// stat follows links, so a link to an executable regular file counts as one.
bool is_executable_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Returns the first absolute PATH directory, scanning left to right, that holds an executable
// regular cloudflared; an unset PATH gives none.
std::optional<fs::path> search_path() {
  auto path = env::get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry names the working directory: never used.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / kExecutable;
      if (is_executable_file(candidate)) return candidate;
    }
    // The last entry has no colon after it; a trailing colon yields a final empty entry, which the
    // absolute-path test skips.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.native()); }

// Kills the child when the opening it belongs to ends without handing it
// out, cancellation included.
class KillUnlessKept {
 public:
  explicit KillUnlessKept(ChildProcess child) : child_(std::move(child)) {}
  ~KillUnlessKept() {
    if (!kept_) child_.kill();
  }
  KillUnlessKept(const KillUnlessKept&) = delete;
  KillUnlessKept& operator=(const KillUnlessKept&) = delete;
  // Called just before the child is returned to the caller; after it the destructor leaves the
  // child running.
  void keep() noexcept { kept_ = true; }

 private:
  ChildProcess child_;
  bool kept_ = false;
};

// Suspends the coroutine on its own executor instead of blocking the thread.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// ----------------------------------------------------------- installation

std::string hex(const unsigned char* p, std::size_t n) {
  // Each byte becomes two lower-case digits, high nibble first: 0xA7 gives "a7".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Lower-case, so it compares directly with the lower-cased checksum from the metadata.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex(digest, sizeof digest);
}

using Producer = std::function<Result<void, std::string>(int fd)>;

// Writes the executable through a temporary file created exclusively beside
// the target, synced and moved over it; nothing is left behind on failure.
TunnelResult<void> write_executable(const fs::path& target, const Producer& produce) {
  const fs::path dir = target.parent_path();
  fs::path tmp;
  int fd = -1;
  // Up to 16 random names are tried: O_EXCL makes a taken name fail with EEXIST and moves on to
  // the next, any other error stops at once, and O_NOFOLLOW refuses a link placed at that name.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string name = ".";
    name += kExecutable;
    name += '-';
    name += utils::random_alnum(12);
    name += ".tmp";
    tmp = dir / name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return err(TunnelError::process("write failed: " + utils::os_text(errno)));
  // Every later failure closes and removes the temporary file, so the target is either left as it
  // was or replaced whole by the rename.
  auto fail = [&](std::string message) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(TunnelError::process(std::move(message)));
  };
  if (auto r = produce(fd); !r) return fail(std::move(r).error());
  // Execute bits are set on the descriptor before the rename, so the file never appears at the
  // target without them.
  if (::fchmod(fd, 0755) != 0) return fail("write failed: " + utils::os_text(errno));
  // sync_file returns an error number, zero on success; syncing comes before close and rename.
  if (int e = utils::sync_file(fd)) return fail("write failed: " + utils::os_text(e));
  // fail() is not used past this point because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return err(TunnelError::process("write failed: " + utils::os_text(errno)));
  }
  // errno is saved before unlink can overwrite it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(TunnelError::process("copy failed: " + utils::os_text(e)));
  }
  return {};
}

Result<void, std::string> write_bytes(int fd, std::string_view bytes) {
  if (int e = utils::write_all(fd, bytes)) return err("write failed: " + utils::os_text(e));
  return {};
}

// Owns one libarchive reader and frees it when the scope ends; error() falls back to a fixed text
// when the library gives none.
struct Archive {
  struct archive* a = archive_read_new();
  ~Archive() {
    if (a != nullptr) archive_read_free(a);
  }
  std::string error() const {
    const char* e = archive_error_string(a);
    return e != nullptr ? e : "archive error";
  }
};

// Streams the current entry in 64 KiB chunks until a zero read marks its end. The running total
// stops the copy once it passes kMaxUnpacked, so a small compressed payload cannot unpack into an
// unbounded file.
Result<void, std::string> copy_entry(Archive& ar, int fd) {
  char buf[65536];
  std::int64_t total = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(ar.a, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) return err(ar.error());
    total += n;
    if (total > kMaxUnpacked) return err(std::string("unpacked client is too large"));
    if (int e = utils::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))))
      return err("write failed: " + utils::os_text(e));
  }
}

// The entry names that mean the executable at the archive's top level.
bool is_client_entry(struct archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  if (name == nullptr) return false;
  std::string_view n(name);
  // A leading "./" is dropped, so "cloudflared" and "./cloudflared" match while "bin/cloudflared"
  // or "../cloudflared" do not.
  if (n.substr(0, 2) == "./") n.remove_prefix(2);
  // Entries that are hard links or symlinks are refused even when typed as regular files.
  return n == kExecutable && archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
         archive_entry_symlink(e) == nullptr;
}

enum class TarOutcome { Written, NotTar };

// A gzip-compressed tar: only the regular file "cloudflared" at its top
// level is taken; every other entry (paths with "..", absolute paths,
// links, devices) is skipped, never written.
Result<TarOutcome, std::string> unpack_tar(std::string_view payload, const fs::path& target, TunnelResult<void>& wrote) {
  Archive ar;
  archive_read_support_filter_gzip(ar.a);
  archive_read_support_format_tar(ar.a);
  // A payload the reader cannot open falls through to the plain-gzip path.
  if (archive_read_open_memory(ar.a, payload.data(), payload.size()) != ARCHIVE_OK) return TarOutcome::NotTar;
  struct archive_entry* entry = nullptr;
  int r = archive_read_next_header(ar.a, &entry);
  // Not a tar inside (or not even gzip): the plain-gzip path decides.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return TarOutcome::NotTar;
  for (;;) {
    if (is_client_entry(entry)) {
      // Only the first matching entry is written; entries after it are never read.
      wrote = write_executable(target, [&](int fd) { return copy_entry(ar, fd); });
      return TarOutcome::Written;
    }
    r = archive_read_next_header(ar.a, &entry);
    // Reaching the end without the entry is an error rather than NotTar, so a tar lacking the
    // client is not retried as plain gzip.
    if (r == ARCHIVE_EOF) return err(std::string("archive holds no regular file named cloudflared"));
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(ar.error());
  }
}

// The raw format treats the whole decompressed stream as one entry, which is the executable
// itself.
TunnelResult<void> gunzip(std::string_view payload, const fs::path& target) {
  Archive ar;
  archive_read_support_filter_gzip(ar.a);
  archive_read_support_format_raw(ar.a);
  struct archive_entry* entry = nullptr;
  if (archive_read_open_memory(ar.a, payload.data(), payload.size()) != ARCHIVE_OK ||
      archive_read_next_header(ar.a, &entry) != ARCHIVE_OK) {
    return err(TunnelError::process(ar.error()));
  }
  return write_executable(target, [&](int fd) { return copy_entry(ar, fd); });
}

}  // namespace

// ----------------------------------------------------------------- lookup

TunnelResult<fs::path> orvan_bin_dir() {
  auto h = home();
  if (!h) return err(TunnelError::config("HOME not set"));
  return *h / ".orvan" / "bin";
}

// Only the PATH search checks for an executable regular file; the other places accept any existing
// entry, with links followed. prefer_system only adds the PATH step between ~/.orvan/bin and the
// fixed paths.
std::optional<fs::path> get_cloudflared_path(bool prefer_system) {
  if (auto dir = orvan_bin_dir()) {
    fs::path p = *dir / kExecutable;
    if (path_exists(p)) return p;
  }
  if (prefer_system) {
    if (auto p = search_path()) return p;
  }
  for (const char* fixed : {"/usr/local/bin/cloudflared", "/opt/homebrew/bin/cloudflared"}) {
    if (path_exists(fixed)) return fs::path(fixed);
  }
  if (auto h = home()) {
    fs::path p = *h / "bin" / kExecutable;
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

// Always searches PATH as well.
TunnelResult<fs::path> require_cloudflared() {
  if (auto p = get_cloudflared_path(true)) return std::move(*p);
  return err(TunnelError::config("cloudflared not found"));
}

// Trailing slashes are dropped: base "B//" on linux amd64 gives
// "B/v1/linux/amd64/versions/stable".
std::string metadata_url(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/v1/" + kOsName + "/" + kArchName + "/versions/stable";
}

TunnelResult<void> install_payload(std::string_view payload, const fs::path& target) {
  // A payload starting with the two gzip signature bytes is unpacked; any other payload is written
  // as it is.
  const bool gzip = payload.size() >= 2 && static_cast<unsigned char>(payload[0]) == 0x1f &&
                    static_cast<unsigned char>(payload[1]) == 0x8b;
  if (!gzip) return write_executable(target, [&](int fd) { return write_bytes(fd, payload); });
  TunnelResult<void> wrote;
  auto tar = unpack_tar(payload, target, wrote);
  // A tar read error is final; the plain-gzip path is not tried.
  if (!tar) return err(TunnelError::process(std::move(tar).error()));
  if (*tar == TarOutcome::Written) return wrote;
  // Gzip but not a tar: the decompressed stream itself is the executable.
  return gunzip(payload, target);
}

namespace {

bool is_https(std::string_view url) {
  return url.size() > 8 && text::to_lower(url.substr(0, 8)) == "https://";
}

// GET over HTTPS with a 2xx answer that came from an HTTPS address.
asio::awaitable<Result<std::string, std::string>> fetch(std::string url) {
  if (!is_https(url)) co_return err(std::string("refusing a non-https address"));
  http_engine::ClientConfig cfg;
  // Larger bodies are refused by the client, and connecting is limited to 30 seconds.
  cfg.max_body_size = kMaxDownload;
  cfg.connect_timeout = std::chrono::seconds(30);
  auto client = http_engine::Client::create(std::move(cfg));
  if (!client) co_return err(std::move(client).error().text);
  http_engine::Request req;
  req.url = std::move(url);
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return err(std::move(resp).error().text);
  // The final response address is checked too, so a redirect that ends on plain http is refused.
  if (!is_https(resp->url)) co_return err(std::string("redirected to a non-https address"));
  if (resp->status < 200 || resp->status > 299) co_return err("HTTP status " + std::to_string(resp->status));
  co_return std::move(resp->body);
}

}  // namespace

asio::awaitable<TunnelResult<fs::path>> ensure_cloudflared_installed(bool force) {
  if (!force) {
    // Without force, a client found anywhere, even outside ~/.orvan/bin, is returned without a
    // download.
    if (auto found = get_cloudflared_path(true)) co_return std::move(*found);
  }
  auto dir = orvan_bin_dir();
  if (!dir) co_return err(std::move(dir).error());
  const fs::path bin = *dir;
  auto make_dir = [bin](const std::atomic<bool>&) { return utils::create_dir_all(bin.native()); };
  // create_dir_all returns an error number, zero on success; it runs on the blocking pool so the
  // coroutine's thread is not stalled.
  int mk = co_await on_blocking_pool(std::move(make_dir));
  if (mk != 0) co_return err(TunnelError::process("mkdir failed: " + utils::os_text(mk)));

  // A test hook can replace the built-in launcher base address.
  const std::string base = test_hooks::launcher_url().value_or(build_config::kCloudflaredLauncherUrl);
  auto meta = co_await fetch(metadata_url(base));
  if (!meta) co_return err(TunnelError::process("cloudflared metadata fetch failed: " + meta.error()));
  auto doc = json_text::parse(*meta);
  if (!doc) co_return err(TunnelError::process("cloudflared metadata parse failed: " + doc.error().display()));
  // The metadata must be a JSON object with a string "url"; a string "sha256" is optional and is
  // trimmed and lower-cased before the comparison below.
  const auto* url = doc->is_object() && doc->contains("url") ? &(*doc)["url"] : nullptr;
  if (url == nullptr || !url->is_string()) co_return err(TunnelError::process("cloudflared metadata missing url"));
  std::optional<std::string> checksum;
  if (doc->contains("sha256") && (*doc)["sha256"].is_string())
    checksum = text::to_lower(text::trim((*doc)["sha256"].get_ref<const std::string&>()));

  auto payload = co_await fetch(url->get<std::string>());
  if (!payload) co_return err(TunnelError::process("download failed: " + payload.error()));
  // The digest is only compared when the metadata gave one.
  if (checksum) {
    std::string got = sha256_hex(*payload);
    if (got != *checksum)
      co_return err(TunnelError::process("download failed: sha256 mismatch (expected " + *checksum + ", got " + got + ")"));
  }
  fs::path target = bin / kExecutable;
  // The payload moves into a shared_ptr, so the blocking-pool task owns the bytes through the
  // pointer it captures.
  auto shared = std::make_shared<std::string>(std::move(*payload));
  auto install = [shared, target](const std::atomic<bool>&) { return install_payload(*shared, target); };
  auto installed = co_await on_blocking_pool(std::move(install));
  if (!installed) co_return err(std::move(installed).error());
  co_return target;
}

// ---------------------------------------------------------- running tunnels

std::chrono::steady_clock::duration seconds_to_duration(double s) noexcept {
  // Zero, negative and NaN all give zero, since NaN fails s > 0; values are capped at 1e9 seconds
  // before the cast to clock ticks. For example, 2.5 gives two and a half seconds.
  if (!(s > 0)) return Clock::duration::zero();
  s = std::min(s, 1e9);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::vector<std::string> managed_command(const fs::path& client) {
  return {path_text(client), "tunnel", "run"};
}

// The token goes to the child through its environment, not its argument list.
std::vector<std::pair<std::string, std::string>> managed_environment(std::string token) {
  return {{"TUNNEL_TOKEN", std::move(token)}};
}

asio::awaitable<TunnelResult<QuickTunnel>> open_quick_tunnel(std::uint16_t port, double wait_s) {
  auto path = require_cloudflared();
  if (!path) co_return err(std::move(path).error());
  std::vector<std::string> args;
  args.push_back(path_text(*path));
  for (const char* a : {"tunnel", "--config", "/dev/null", "--url"}) args.emplace_back(a);
  args.push_back("http://127.0.0.1:" + std::to_string(port));
  auto spawned = co_await spawn_process(std::move(args));
  if (!spawned) co_return err(std::move(spawned).error());
  ManagedProcess p = std::move(*spawned);
  KillUnlessKept guard(p.child);
  // Each pass checks the deadline, then whether the child has exited, then scans the logs, and
  // sleeps 50 ms when nothing is found.
  const auto deadline = Clock::now() + seconds_to_duration(wait_s);
  for (;;) {
    if (Clock::now() > deadline) co_return err(TunnelError::process("timed out waiting for quick tunnel URL"));
    // Only a check that succeeded and reports an exit status counts as an exit; otherwise polling
    // goes on.
    if (auto st = p.child.try_wait(); st && *st)
      co_return err(TunnelError::process("cloudflared exited early with status " + (*st)->display()));
    std::optional<std::string> url;
    // The callback sets url from each line it is shown and returns whether that line held one.
    p.logs->scan([&](std::string_view line) {
      url = find_quick_tunnel_url(line);
      return url.has_value();
    });
    if (url) {
      // The guard is released before the child moves into the returned QuickTunnel, so it keeps
      // running.
      guard.keep();
      co_return QuickTunnel{std::move(*url), std::move(p)};
    }
    co_await sleep_for(std::chrono::milliseconds(50));
  }
}

asio::awaitable<TunnelResult<ManagedProcess>> open_managed_tunnel(std::string token) {
  auto path = require_cloudflared();
  if (!path) co_return err(std::move(path).error());
  co_return co_await spawn_process(managed_command(*path), managed_environment(std::move(token)));
}

asio::awaitable<TunnelResult<ManagedProcess>> open_managed_tunnel_with_connection_wait(std::string token,
                                                                                        double timeout_s) {
  auto opened = co_await open_managed_tunnel(std::move(token));
  if (!opened) co_return err(std::move(opened).error());
  ManagedProcess p = std::move(*opened);
  KillUnlessKept guard(p.child);
  const auto deadline = Clock::now() + seconds_to_duration(timeout_s);
  for (;;) {
    // The same polling as the quick tunnel, every 100 ms, but failures are connector errors and
    // success is a connection line in the logs.
    if (Clock::now() > deadline) co_return err(TunnelError::connector("cloudflared connection timeout"));
    if (auto st = p.child.try_wait(); st && *st)
      co_return err(TunnelError::connector("cloudflared exited early with status " + (*st)->display()));
    if (p.logs->scan([](std::string_view line) { return is_connection_line(line); })) {
      guard.keep();
      co_return p;
    }
    co_await sleep_for(std::chrono::milliseconds(100));
  }
}

asio::awaitable<TunnelResult<QuickTunnel>> open_quick_tunnel_with_dns_verification(
    std::uint16_t port, double wait_s, bool verify_dns, std::optional<std::string> api_key) {
  auto opened = co_await open_quick_tunnel(port, wait_s);
  // When opening failed, or no verification is asked for, the result is returned as it is.
  if (!opened || !verify_dns) co_return opened;
  // Kills the child when the coroutine is cancelled or returns while the DNS check is still
  // awaited.
  KillUnlessKept guard(opened->process.child);
  auto verified = co_await verify_tunnel_dns_resolution(opened->url, 60.0, std::move(api_key));
  // On failure the child is killed and awaited here, so it has exited before the error is
  // returned.
  if (!verified) {
    // A public address whose check failed is not left running.
    opened->process.child.kill();
    (void)co_await opened->process.child.wait();
    co_return err(std::move(verified).error());
  }
  guard.keep();
  co_return opened;
}

}  // namespace tunnels::cloudflared
