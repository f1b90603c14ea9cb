#include "utils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <re2/re2.h>

#include "build_config.hpp"
#include "env.hpp"
#include "json_text.hpp"
#include "text.hpp"

namespace utils {
namespace {

std::atomic<ssize_t (*)(int, const void*, std::size_t)> g_write_function{nullptr};
std::atomic<int (*)(int)> g_sync_function{nullptr};

// ------------------------------------------------------------------ errors

OsError os_error(int code) { return OsError{code, os_text(code)}; }

std::string quote_path(std::string_view s) {
  std::string out = "\"";
  for (char c : text::utf8_lossy(s)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

OsError os_error_at(int code, const std::string& path) {
  OsError e = os_error(code);
  e.message += " at path " + quote_path(path);
  return e;
}

// --------------------------------------------------------- lexical paths
//
// Paths are split the way a component iterator sees them: a leading "/" is
// the root, empty pieces and interior "." pieces vanish, a "." stays only as
// the first component of a relative path.

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // "." only at index 0, ".." anywhere
};

Components split(std::string_view p) {
  Components c;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    c.absolute = true;
    while (i < p.size() && p[i] == '/') ++i;
  }
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view piece = p.substr(i, j - i);
    if (!piece.empty() && !(piece == "." && (c.absolute || i != 0))) c.parts.push_back(piece);
    i = j;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return c;
}

// Trailing separators and trailing "." components name no component of
// their own; a lone root or a leading "." stays.
std::string_view without_trailing_nothing(std::string_view s) {
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() > 1 && s.ends_with("/.")) {
      s.remove_suffix(1);
    } else {
      return s;
    }
  }
}

// The last component when it is a plain name (not ".", ".." or the root).
std::optional<std::string_view> file_name_of(std::string_view p) {
  Components c = split(p);
  if (c.parts.empty()) return std::nullopt;
  std::string_view last = c.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

// The text after the last dot of a file name; a name whose only dot leads
// (".bashrc") has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string join(std::string_view base, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Whether `p` lies under `base`, component by component; the rest of `p`.
std::optional<std::vector<std::string_view>> strip_prefix(const Components& p,
                                                          const Components& base) {
  if (p.absolute != base.absolute || p.parts.size() < base.parts.size()) return std::nullopt;
  for (std::size_t k = 0; k < base.parts.size(); ++k) {
    if (p.parts[k] != base.parts[k]) return std::nullopt;
  }
  return std::vector<std::string_view>(p.parts.begin() + static_cast<std::ptrdiff_t>(base.parts.size()),
                                       p.parts.end());
}

// Resolves "." and ".." without looking at the file system; ".." above a
// relative start is kept, above the root it is dropped.
Components normalise(const Components& in) {
  Components out;
  out.absolute = in.absolute;
  for (std::string_view part : in.parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.parts.empty() && out.parts.back() != "..") {
        out.parts.pop_back();
      } else if (!out.absolute) {
        out.parts.push_back(part);
      }
      continue;
    }
    out.parts.push_back(part);
  }
  return out;
}

// ------------------------------------------------------------ file tests

// A path holding a NUL names nothing: the system would see only the text
// before it.
bool stat_path(const std::string& p, struct stat& st) { return !has_nul(p) && ::stat(p.c_str(), &st) == 0; }

bool exists(const std::string& p) {
  struct stat st;
  return stat_path(p, st);
}

bool is_regular_file(const std::string& p) {
  struct stat st;
  return stat_path(p, st) && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& p) {
  struct stat st;
  return stat_path(p, st) && S_ISDIR(st.st_mode);
}

OsError nul_in_path() { return OsError{EINVAL, std::string(kNulInPath)}; }

std::string pretty_json_line(const Json& value) {
  std::string text = json_text::dump_pretty(value);
  text.push_back('\n');
  return text;
}

std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(':', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

void push_unique(std::vector<std::string>& out, std::string item) {
  if (item.empty()) return;
  for (const auto& have : out) {
    if (have == item) return;
  }
  out.push_back(std::move(item));
}

}  // namespace

// ------------------------------------------------------ file primitives

std::string os_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::optional<std::string> parent_path(std::string_view path) {
  const std::string_view s = without_trailing_nothing(path);
  if (s.empty() || s == "/") return std::nullopt;
  const std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(without_trailing_nothing(s.substr(0, slash + 1)));
}

// mkdir -p with new directories at 0777 & ~umask. An existing directory is
// fine; a parent that cannot be made reports its own error.
int create_dir_all(const std::string& dir) {
  if (dir.empty()) return 0;
  if (has_nul(dir)) return EINVAL;
  // Up to the deepest ancestor that exists, then back down; a loop, as a
  // path may have thousands of components.
  std::vector<std::string> missing{dir};
  for (;;) {
    const std::string& d = missing.back();
    if (::mkdir(d.c_str(), 0777) == 0) break;
    const int e = errno;
    if (e != ENOENT) {
      if (!is_directory(d)) return e;
      break;
    }
    std::optional<std::string> parent = parent_path(d);
    if (!parent || parent->empty()) return e;
    missing.push_back(std::move(*parent));
  }
  missing.pop_back();
  while (!missing.empty()) {
    const std::string& d = missing.back();
    if (::mkdir(d.c_str(), 0777) != 0) {
      const int e = errno;
      if (!is_directory(d)) return e;
    }
    missing.pop_back();
  }
  return 0;
}

int write_all(int fd, std::string_view content) {
  auto* write_fn = g_write_function.load();
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = write_fn ? write_fn(fd, p, left) : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int open_for_writing(const std::string& path, int flags, mode_t mode) {
  // Opened without blocking: a FIFO that nobody reads fails at once (ENXIO)
  // instead of freezing the process in an open that holds the interpreter
  // lock. The writes then block as usual, so that /dev/stdout or a pipe
  // with a slow reader gets everything.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (const int e = set_blocking(fd)) {
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int set_blocking(int fd) {
  const int now = ::fcntl(fd, F_GETFL);
  return now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0 ? errno : 0;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int sync_file(int fd) {
  int (*sync)(int) = g_sync_function.load();
  int rc = sync ? sync(fd) : ::fsync(fd);
  return rc == 0 ? 0 : errno;
}

std::string random_alnum(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string s(n, ' ');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

// ----------------------------------------------------------- home paths

fs::path home_dir() {
  // A path is bytes: a HOME that is not UTF-8 is still the home directory.
  if (auto home = env::get_bytes("HOME"); home && !home->empty()) return fs::path(*home);
  // HOME may be unset or empty in daemons and test harnesses.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_dir && found->pw_dir[0] != '\0') return fs::path(found->pw_dir);
  return fs::path(".");
}

fs::path orvan_home_dir() { return home_dir() / ".orvan-ai"; }
fs::path orvan_bin_dir() { return orvan_home_dir() / "bin"; }
fs::path orvan_user_config_path() { return orvan_home_dir() / "user_config.json"; }
fs::path orvan_container_config_path() { return orvan_home_dir() / "container_config.json"; }

// ------------------------------------------------------- private writes

namespace {

// A directory that may be made owner-only: ours, and not shared through the
// sticky bit (as /tmp is, where 0700 would lock every other user out).
bool ours_and_unshared(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0;
}

void make_private(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return;
  // Another user's link could lead anywhere (into /etc, for a root process).
  if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid()) return;
  // Through a descriptor, so that the directory checked is the one changed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    if (::fstat(fd, &st) == 0 && ours_and_unshared(st)) (void)::fchmod(fd, 0700);
    ::close(fd);
  } else if (::stat(dir.c_str(), &st) == 0 && ours_and_unshared(st)) {
    (void)::chmod(dir.c_str(), 0700);  // a directory of ours that we may not read
  }
}

}  // namespace

OsResult ensure_private_dir(const fs::path& dir) {
  const std::string& d = dir.native();
  if (has_nul(d)) return err(nul_in_path());
  if (int e = create_dir_all(d)) return err(os_error(e));
  if (!d.empty()) make_private(d);
  return {};
}

OsResult write_private_text(const fs::path& path, std::string_view content, std::uint32_t mode) {
  const std::string& target = path.native();
  if (has_nul(target)) return err(nul_in_path());
  std::optional<std::string> parent = parent_path(target);
  if (!parent) return {};
  if (auto r = ensure_private_dir(*parent); !r) return r;

  const std::string prefix = join(*parent, std::string(file_name_of(target).value_or("")) + ".");
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = prefix + random_alnum(6);
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return err(os_error_at(errno, tmp));

  (void)::fchmod(fd, static_cast<mode_t>(mode));
  if (int e = write_all(fd, content)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_at(e, tmp));
  }
  // A file whose data never reached the disk must not replace the old one:
  // after a crash the target could be left empty.
  if (int e = sync_file(fd)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_at(e, tmp));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error(e));
  }
  // Through the descriptor: by now the path could name something else.
  (void)::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
  return {};
}

OsResult write_private_json(const fs::path& path, const Json& value) {
  return write_private_text(path, pretty_json_line(value), kPrivateFileMode);
}

OsResult create_and_write_json(const fs::path& path, const Json& value) {
  const std::string& target = path.native();
  if (has_nul(target)) return err(nul_in_path());
  if (std::optional<std::string> parent = parent_path(target)) {
    if (int e = create_dir_all(*parent)) return err(os_error(e));
  }
  const std::string text = pretty_json_line(value);
  const int fd = open_for_writing(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error(errno));
  int e = write_all(fd, text);
  ::close(fd);
  if (e) return err(os_error(e));
  return {};
}

// --------------------------------------------------------- JSON reading

namespace {

// The position of the first byte `a` or `b` in `in` from `from`, or npos.
std::size_t find_either(std::string_view in, std::size_t from, char a, char b) {
  const char* p = in.data() + from;
  const char* const end = in.data() + in.size();
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    if (mask != 0) return static_cast<std::size_t>(p - in.data()) + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p < end; ++p)
    if (*p == a || *p == b) return static_cast<std::size_t>(p - in.data());
  return std::string_view::npos;
}

// Where the next comment ("//" or "/*") outside strings starts, looking
// from `i` (which is outside any string), or npos. In a string a backslash
// takes the next character with it; an unterminated string runs to the end.
std::size_t next_comment(std::string_view in, std::size_t i) {
  const std::size_t n = in.size();
  while ((i = find_either(in, i, '"', '/')) != std::string_view::npos) {
    if (in[i] == '/') {
      if (i + 1 < n && (in[i + 1] == '/' || in[i + 1] == '*')) return i;
      ++i;  // a lone slash
      continue;
    }
    for (++i;; i += 2) {
      i = find_either(in, i, '"', '\\');
      if (i == std::string_view::npos || i + 1 >= n) return std::string_view::npos;
      if (in[i] == '"') break;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::string, OsError> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  const std::string& p = path.native();
  if (has_nul(p)) return err(nul_in_path());
  // Callers read with the interpreter lock held, where a blocking read
  // cannot be interrupted: a FIFO without a writer (or with one that never
  // writes) would freeze the process, and a device such as /dev/zero never
  // ends. So the file is opened without blocking and only a regular file is
  // read; O_NONBLOCK changes nothing for the reads of a regular file.
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(os_error(errno));
  const Fd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(os_error(errno));
  if (S_ISDIR(st.st_mode)) return err(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(OsError{EINVAL, std::string(kNotRegularFile)});
  // Read into a string of the file's size (plus one byte, to see the end
  // in one more read), grown only when the file grew meanwhile.
  std::string data(std::min<std::size_t>(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536, max_bytes),
                   '\0');
  std::size_t size = 0;
  while (size < max_bytes) {
    if (size == data.size()) data.resize(std::min(data.size() * 2, max_bytes));
    const ssize_t n = ::read(fd, data.data() + size, data.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  data.resize(size);
  return data;
}

Result<std::string, std::string> read_text_file(const fs::path& path) {
  auto data = read_regular_file(path);
  if (!data) return err(std::move(data.error().message));
  if (!text::is_valid_utf8(*data)) return err(std::string("stream did not contain valid UTF-8"));
  return std::move(data).value();
}

std::optional<std::string> json_without_comments(std::string_view text) {
  // A slash in a string (a URL) starts no comment. Text with comments must
  // be UTF-8 as a whole, comments included.
  if (text.find('/') == std::string_view::npos || next_comment(text, 0) == std::string_view::npos) return std::nullopt;
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return strip_json_comments(text);
}

Json load_json_to_value(const fs::path& path) {
  const auto text = read_regular_file(path);
  if (!text) return Json::object();
  if (auto parsed = json_text::parse(*text)) return std::move(parsed).value();
  const auto stripped = json_without_comments(*text);
  if (!stripped) return Json::object();
  auto parsed = json_text::parse(*stripped);
  if (!parsed) return Json::object();
  return std::move(parsed).value();
}

std::string strip_json_comments(std::string_view in) {
  // Text between comments is copied whole.
  std::string out;
  out.reserve(in.size());
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (;;) {
    const std::size_t c = next_comment(in, i);
    if (c == std::string_view::npos) {
      out.append(in.substr(i));
      return out;
    }
    out.append(in.substr(i, c - i));
    if (in[c + 1] == '/') {
      // A line comment ends before its line feed, which stays.
      const std::size_t k = in.find('\n', c + 2);
      i = k == std::string_view::npos ? n : k;
    } else {
      const std::size_t k = in.find("*/", c + 2);
      i = k == std::string_view::npos ? n : k + 2;
    }
  }
}

// -------------------------------------------------------------- lookups

std::optional<fs::path> get_bin_path(std::string_view name) {
  std::optional<std::string> path_var = env::get("PATH");
  if (!path_var) return std::nullopt;
  for (std::string_view entry : split_colon(*path_var)) {
    std::string candidate = join(entry, name);
    if (is_regular_file(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> find_config_path(const fs::path& bin, std::string_view subdir,
                                         std::string_view file) {
  std::string in_home = join(join(home_dir().native(), subdir), file);
  if (exists(in_home)) return fs::path(in_home);
  std::string base = parent_path(bin.native()).value_or(".");
  std::string beside = join(join(base, subdir), file);
  if (exists(beside)) return fs::path(beside);
  return std::nullopt;
}

std::vector<fs::path> get_home_config_file_paths(std::string_view dir_name, std::string_view ext) {
  std::vector<fs::path> out;
  const std::string dir = join(home_dir().native(), dir_name);
  if (has_nul(dir)) return out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno == 0) break;
      continue;  // an unreadable entry is skipped
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::optional<std::string_view> e = extension_of(name);
    if (!e || *e != ext) continue;
    std::string full = join(dir, name);
    if (is_regular_file(full)) out.emplace_back(std::move(full));
  }
  ::closedir(d);
  return out;
}

bool is_file_type(const fs::path& path, std::string_view ext) {
  // Compared without the dot: "json" and ".json" both name ".json", and ""
  // names "." (an empty extension, as in "a.").
  if (!ext.empty() && ext[0] == '.') ext.remove_prefix(1);
  const std::string& p = path.native();
  if (!is_regular_file(p)) return false;
  std::optional<std::string_view> name = file_name_of(p);
  if (!name) return false;
  std::optional<std::string_view> have = extension_of(*name);
  return have && *have == ext;
}

CoreResult<void> validate_file_type(const fs::path& path, std::string_view ext) {
  if (is_file_type(path, ext)) return {};
  return err(CoreError::invalid_input(
      fmt::format("{} is not a {} file", text::utf8_lossy(path.native()), ext)));
}

bool is_hidden_path(const fs::path& path, const fs::path& root) {
  Components p = split(path.native());
  Components r = split(root.native());
  std::vector<std::string_view> tested;
  if (auto rest = strip_prefix(p, r)) {
    tested = std::move(*rest);
  } else {
    tested = p.parts;  // the root component "/" is never hidden
  }
  for (std::string_view part : tested) {
    if (!part.empty() && part[0] == '.') return true;
  }
  return false;
}

namespace {

// A directory's identity: the same whatever name reaches it, through links,
// bind mounts or the spellings a case-folding file system takes as one.
struct Identity {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

bool is_among(const std::optional<Identity>& id, const std::vector<Identity>& set) {
  return id && std::find(set.begin(), set.end(), *id) != set.end();
}

// The working directory and every directory above it, found by climbing
// ".." from the directory itself rather than by reading its name: a working
// directory that was removed has no name, yet keeps its identity. An errno
// when a step up cannot be taken, since the directories above are then
// unknown.
Result<std::vector<Identity>, int> working_tree_chain() {
  std::vector<Identity> chain;
  Fd at(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return err(errno);
  for (;;) {
    struct stat st;
    if (::fstat(at.get(), &st) != 0) return err(errno);
    const Identity id{st.st_dev, st.st_ino};
    if (!chain.empty() && chain.back() == id) break;  // ".." of the root is the root
    chain.push_back(id);
    Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) {
      // Some systems give a removed directory no parent at all.
      if (errno == ENOENT && st.st_nlink == 0) break;
      return err(errno);
    }
    at = std::move(up);
  }
  return chain;
}

// Deletes the file `rest` below the directory open as `dir_fd`, without
// following a symbolic link on the way: a link inside the directory could
// otherwise lead the deletion to a file anywhere ("build/link/passwd" with
// link -> /etc).
void unlink_below(int dir_fd, const std::vector<std::string_view>& rest) {
  if (rest.empty() || dir_fd < 0) return;
  Fd walk;
  int at = dir_fd;
  for (std::size_t k = 0; k + 1 < rest.size(); ++k) {
    walk.reset(::openat(at, std::string(rest[k]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!walk) return;
    at = walk.get();
  }
  (void)::unlinkat(at, std::string(rest.back()).c_str(), 0);
}

struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// Levels of a tree being emptied that hold a descriptor at once. A level
// is reached from the one above it, never by a path, so a tree of any depth
// (a chain longer than PATH_MAX too) can be walked; past this many, the
// level furthest up lets its descriptor go and is opened again from its
// child's ".." on the way back up. Enough that an ordinary build tree is
// walked without reopening anything, and few beside what the process and
// its other threads may open.
constexpr std::size_t kHeldLevels = 32;
static_assert(kHeldLevels >= 2, "the level being read must never be the one that lets its descriptor go");

// Deletes everything below the directory open as `top`, through descriptors
// only, so that no name is resolved again once it was checked: a link met
// inside is removed, never followed, and a directory that the working
// directory lies in (a bind mount of it) is left alone. Failures are
// skipped, as a clean-up of build outputs skips what it cannot delete.
void empty_tree(Fd top, const std::vector<Identity>& working_tree) {
  struct Level {
    Identity id;  // as first opened: a level opened again must still be this directory
    std::string name;  // in the level above
    DirStream dir;  // none while let go
    // Entries left in place: a level read again from its start meets them
    // again, and must not descend into or fail over them a second time.
    std::set<std::string, std::less<>> left;
  };
  std::vector<Level> stack;
  std::size_t first_held = 0;  // the levels above this one hold no descriptor
  enum class Entry { descended, not_a_directory, left };
  auto push = [&](Fd fd, Identity id, std::string name) {
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return false;
    (void)fd.release();
    if (stack.size() - first_held >= kHeldLevels) stack[first_held++].dir.reset();
    stack.push_back(Level{id, std::move(name), DirStream(d), {}});
    return true;
  };
  auto descend = [&](int at, const std::string& name) {
    Fd sub(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return errno == ENOTDIR || errno == ELOOP ? Entry::not_a_directory : Entry::left;
    const std::optional<Identity> id = identity_of(sub.get());
    if (!id || is_among(id, working_tree)) return Entry::left;
    return push(std::move(sub), *id, name) ? Entry::descended : Entry::left;
  };
  // The level on top was read to its end: it goes, from the level above,
  // which is opened again if it let its descriptor go. What ".." leads to
  // then must be the directory that was there on the way down; if the tree
  // was moved or swapped meanwhile, the walk ends there and the rest stays
  // rather than a deletion going on somewhere else.
  auto climb = [&] {
    Level done = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) return true;
    Level& up = stack.back();
    if (!up.dir) {
      Fd again(::openat(::dirfd(done.dir.get()), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!again || identity_of(again.get()) != up.id) return false;
      DIR* d = ::fdopendir(again.get());
      if (d == nullptr) return false;
      (void)again.release();
      up.dir.reset(d);
      first_held = stack.size() - 1;
    }
    done.dir.reset();
    if (::unlinkat(::dirfd(up.dir.get()), done.name.c_str(), AT_REMOVEDIR) != 0) up.left.insert(std::move(done.name));
    return true;
  };
  if (const std::optional<Identity> id = identity_of(top.get())) (void)push(std::move(top), *id, std::string());
  while (!stack.empty()) {
    const std::size_t here = stack.size() - 1;
    DIR* d = stack[here].dir.get();
    const int at = ::dirfd(d);
    const struct dirent* ent = ::readdir(d);  // an unreadable rest ends the level
    if (ent == nullptr) {
      if (!climb()) return;
      continue;
    }
    std::string name = ent->d_name;
    if (name == "." || name == ".." || stack[here].left.contains(name)) continue;
    const bool maybe_dir = ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN;
    Entry e = maybe_dir ? descend(at, name) : Entry::not_a_directory;
    if (e == Entry::not_a_directory) {
      if (::unlinkat(at, name.c_str(), 0) == 0) continue;
      // A directory that took the entry's place since it was listed is
      // descended into rather than failed over.
      e = (errno == EISDIR || errno == EPERM) && !maybe_dir ? descend(at, name) : Entry::left;
    }
    if (e != Entry::descended) stack[here].left.insert(std::move(name));
  }
}

// The named directory split where its last component begins: "a/b/" is "b"
// in "a", followed through a link as the trailing "/" asks. The root has no
// last component.
struct NamedDir {
  std::string parent;
  std::string last;
  bool follow_last = false;
};

NamedDir name_parts(std::string_view dir) {
  NamedDir n;
  std::string_view s = dir;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  n.follow_last = s.size() != dir.size();
  const std::size_t slash = s.rfind('/');
  if (s == "/") {
    n.parent = "/";
  } else if (slash == std::string_view::npos) {
    n.parent = ".";
    n.last = s;
  } else {
    n.parent = slash == 0 ? std::string("/") : std::string(s.substr(0, slash));
    n.last = s.substr(slash + 1);
  }
  return n;
}

}  // namespace

CoreResult<void> cleanup_paths(const fs::path& file, const fs::path& dir) {
  if (has_nul(file.native()) || has_nul(dir.native())) return err(CoreError::invalid_input(std::string(kNulInPath)));
  // The texts are compared component by component as they are written, with
  // nothing resolved: "d/sub/.." is no prefix of "d/f", "." (a component of
  // its own) is none of "f", and the empty path, which has no components,
  // is a prefix of every relative path. An absolute file is not taken to lie
  // under the empty path: that would let a deletion leave the directory.
  const Components f = split(file.native());
  const Components d = split(dir.native());
  auto rest = strip_prefix(f, d);
  // A ".." below the directory may still climb out of it ("/tmp/a/../b/f"
  // under "/tmp/a"): the remainder is resolved lexically and must stay below.
  Components below;
  if (rest) {
    below = normalise(Components{false, std::move(*rest)});
    if (!below.parts.empty() && below.parts.front() == "..") rest.reset();
  }
  if (!rest) {
    return err(CoreError::invalid_input(fmt::format("{} is not inside {}",
                                                    text::utf8_lossy(file.native()),
                                                    text::utf8_lossy(dir.native()))));
  }
  const std::string& dir_text = dir.native();
  // The empty path names no directory: the file alone goes.
  if (dir_text.empty()) {
    const Fd cwd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unlink_below(cwd.get(), below.parts);
    return {};
  }
  // A clean-up of build outputs must never take the caller's working tree
  // with it, just as `rm` refuses ".", ".." and "/": refused, before anything
  // is deleted, are a directory whose last component is "." or "..", and
  // one that is the working directory or lies above it. The latter is
  // judged on the directory itself, opened once and emptied through that
  // descriptor, so that neither a second name of the working tree nor a
  // link swapped onto the path after the check can redirect the deletion.
  auto refuse = [&](std::string_view why) {
    return err(CoreError::invalid_input(fmt::format("refusing to delete {}: {}", text::utf8_lossy(dir_text), why)));
  };
  constexpr std::string_view kHoldsCwd = "it is the working directory or holds it";
  const NamedDir named = name_parts(dir_text);
  if (named.last == "." || named.last == "..") return refuse(R"(it ends in "." or "..")");
  auto chain = working_tree_chain();
  if (!chain) return refuse("cannot tell whether it holds the working directory: " + os_text(chain.error()));

  if (named.last.empty()) {  // the root, which has no entry to remove
    Fd root(::open(named.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return {};
    if (is_among(identity_of(root.get()), *chain)) return refuse(kHoldsCwd);
    unlink_below(root.get(), below.parts);
    empty_tree(std::move(root), *chain);
    return {};
  }
  const Fd parent(::open(named.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return {};  // nothing there that could be deleted
  const char* last = named.last.c_str();
  const int nofollow = named.follow_last ? 0 : O_NOFOLLOW;
  Fd top(::openat(parent.get(), last, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
  if (!top) {
    if (named.follow_last || (errno != ELOOP && errno != ENOTDIR)) return {};
    // A link (or a file) named as the directory is removed itself. A link
    // is judged by where it leads all the same: written with a trailing
    // "/", it would have that directory emptied. One that leads nowhere (a
    // loop, a dangling link) holds nothing and simply goes.
    const Fd target(::openat(parent.get(), last, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (is_among(identity_of(target.get()), *chain)) return refuse(kHoldsCwd);
    unlink_below(target.get(), below.parts);
    (void)::unlinkat(parent.get(), last, 0);  // never a directory
    return {};
  }
  const std::optional<Identity> id = identity_of(top.get());
  if (!id) return {};
  if (is_among(id, *chain)) return refuse(kHoldsCwd);
  unlink_below(top.get(), below.parts);
  empty_tree(std::move(top), *chain);
  // Removed by its entry only while the entry still names the directory
  // that was emptied: not the link a trailing "/" was followed through, and
  // not whatever was moved into its place.
  struct stat st;
  if (::fstatat(parent.get(), last, &st, AT_SYMLINK_NOFOLLOW) == 0 && Identity{st.st_dev, st.st_ino} == *id) {
    (void)::unlinkat(parent.get(), last, AT_REMOVEDIR);
  }
  return {};
}

std::vector<std::string> compute_import_paths(const fs::path& app,
                                              const std::optional<fs::path>& root) {
  std::vector<std::string> out;
  const std::string app_dir = parent_path(app.native()).value_or(".");
  push_unique(out, text::utf8_lossy(app_dir));
  if (exists(join(app_dir, "__init__.py"))) {
    if (std::optional<std::string> above = parent_path(app_dir)) push_unique(out, text::utf8_lossy(*above));
  }
  if (root) push_unique(out, text::utf8_lossy(root->native()));
  if (std::optional<std::string> pythonpath = env::get("PYTHONPATH")) {
    for (std::string_view entry : split_colon(*pythonpath)) push_unique(out, std::string(entry));
  }
  return out;
}

std::optional<fs::path> repo_root() {
  std::optional<std::string> up1 = parent_path(build_config::kCoreSourceDir);
  if (!up1) return std::nullopt;
  std::optional<std::string> up2 = parent_path(*up1);
  if (!up2) return std::nullopt;
  return fs::path(*up2);
}

// ------------------------------------------------------------ log lines

bool should_filter_log_line(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return false;
  const std::string lower = text::to_lower(trimmed);
  static constexpr std::string_view kNeedles[] = {
      "codex_otel::otel_event_manager",
      "event.kind=response.reasoning_summary_text.delta",
      "event.name=\"codex.sse_event\"",
      "codex_otel",
  };
  for (std::string_view needle : kNeedles) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  // The patterns catch case variants that lower-casing does not fold (for
  // example U+017F, a long s, for "s"). Compiled once: lines arrive by the
  // thousand from a chatty child process.
  static const auto patterns = [] {
    static constexpr const char* kPatterns[] = {
        R"((?i).*codex_otel::otel_event_manager.*)",
        R"((?i).*event\.kind=response\.reasoning_summary_text\.delta.*)",
        R"((?i).*event\.name="codex\.sse_event".*)",
        R"((?i)^\d{4}-\d{2}-\d{2}t.*codex_otel.*)",
    };
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const char* p : kPatterns) {
      auto re = std::make_unique<RE2>(p, opts);
      if (re->ok()) out.push_back(std::move(re));
    }
    return out;
  }();
  const re2::StringPiece subject(trimmed.data(), trimmed.size());
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(subject, *re)) return true;
  }
  return false;
}

namespace testing {
void set_write_function(ssize_t (*write)(int, const void*, std::size_t)) { g_write_function.store(write); }
void set_sync_function(int (*sync)(int fd)) { g_sync_function.store(sync); }
}  // namespace testing

}  // namespace utils
