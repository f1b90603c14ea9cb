#include "container/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async_runtime.hpp"
#include "diagnostics.hpp"
#include "text.hpp"
#include "utils.hpp"

namespace container {
namespace {

namespace fs = std::filesystem;

struct ArchiveDeleter {
  void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

struct EntryDeleter {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

la_ssize_t append_to_buffer(struct archive*, void* out, const void* data, std::size_t n) {
  try {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  } catch (...) {
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// A context of any size is packed on the blocking caller's own thread,
// where nothing else would notice Ctrl-C until the packing ended: the walk
// asks between entries and between reads, and gives up with this error once
// the caller was interrupted (the caller then raises the interruption).
CoreError interrupted(std::string_view step) {
  return CoreError::internal(fmt::format("{}: {}", step, utils::os_text(EINTR)));
}

class Walker {
 public:
  Walker(struct archive* a, fs::path root, fs::path real_root) : a_(a), root_(std::move(root)), real_root_(std::move(real_root)) {}

  CoreResult<void> walk(const fs::path& dir, DirId id) {
    open_dirs_.push_back(id);
    auto r = walk_entries(dir, id);
    open_dirs_.pop_back();
    return r;
  }

 private:
  // Where a link leads, as one resolution: the resolved path when it lies
  // inside the context directory, nothing when it leads outside or nowhere.
  std::optional<fs::path> inside_target(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    const fs::path rel = real.lexically_relative(real_root_);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return real;
  }

  CoreResult<void> walk_entries(const fs::path& dir, DirId id) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return err(CoreError::internal(fmt::format("failed to read dir: {}", utils::os_text(errno))));
    // Only the very directory that was looked at is walked: one swapped for
    // a link since then may lead outside the context.
    struct stat now {};
    if (::fstat(::dirfd(d.get()), &now) != 0)
      return err(CoreError::internal(fmt::format("failed to read dir: {}", utils::os_text(errno))));
    if (DirId{now.st_dev, now.st_ino} != id) return {};
    for (;;) {
      if (async_runtime::caller_interrupted()) return err(interrupted("failed to read entry"));
      errno = 0;
      const dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (errno != 0) return err(CoreError::internal(fmt::format("failed to read entry: {}", utils::os_text(errno))));
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      const fs::path path = dir / std::string(name);

      struct stat lst {};
      if (::lstat(path.c_str(), &lst) != 0)
        return err(CoreError::internal(fmt::format("failed to read entry: {}", utils::os_text(errno))));
      struct stat st = lst;
      if (S_ISLNK(lst.st_mode)) {
        if (::stat(path.c_str(), &st) != 0) continue;  // a dangling link
        const std::optional<fs::path> target = inside_target(path);
        if (!target) {
          // The name is the file system's, any bytes at all: escaped, it can
          // neither drive the terminal nor start a line of its own.
          diagnostics::write_stderr_line(fmt::format("[orvan_ai_core] skipping {}: the link leads outside the context",
                                                     diagnostics::escape_controls(path.native())));
          continue;
        }
        // What is packed is what the judged resolution reached, looked at
        // without following links: a link swapped in or out since then
        // makes the later open find another file, which is then left out.
        if (::lstat(target->c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const DirId id{st.st_dev, st.st_ino};
        // Named as the link notice names it: escaped, whatever bytes the name holds.
        for (const auto& open : open_dirs_)
          if (open == id)
            return err(CoreError::internal(
                fmt::format("failed to read dir: directory cycle at {}", diagnostics::escape_controls(path.native()))));
        if (auto r = walk(path, id); !r) return r;
      } else if (S_ISREG(st.st_mode)) {
        if (auto r = add_file(path, st); !r) return r;
      }
      // Sockets, pipes and devices are not part of a build context.
    }
    return {};
  }

  CoreResult<void> add_file(const fs::path& path, const struct stat& st) {
    const fs::path rel = path.lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..")
      return err(CoreError::internal(fmt::format("failed to strip path prefix: {}", text::utf8_lossy(path.string()))));
    auto fail = [](std::string cause) {
      return err(CoreError::internal(fmt::format("failed to add file to archive: {}", cause)));
    };
    // Opened without blocking and checked again: a FIFO put in the file's
    // place since it was looked at would otherwise block the open for good,
    // and a link put there could lead outside the context. Only the very
    // file that was looked at is packed; anything else there now is not
    // part of the context.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(utils::os_text(errno));
    const utils::Fd closer(fd);
    struct stat now {};
    if (::fstat(fd, &now) != 0) return fail(utils::os_text(errno));
    if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return {};
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    if (!entry) return fail("out of memory");
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), rel.generic_string().c_str());
    if (archive_write_header(a_, entry.get()) != ARCHIVE_OK) return fail(archive_text(a_));
    std::vector<char> buf(1 << 16);
    la_int64_t left = st.st_size;
    while (left > 0) {
      if (async_runtime::caller_interrupted()) return err(interrupted("failed to add file to archive"));
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(utils::os_text(errno));
      }
      if (n == 0) break;  // the file shrank: the header's size is padded by libarchive
      if (archive_write_data(a_, buf.data(), static_cast<std::size_t>(n)) < 0) return fail(archive_text(a_));
      left -= n;
    }
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) return fail(archive_text(a_));
    return {};
  }

  struct archive* a_;
  fs::path root_;
  fs::path real_root_;
  std::vector<DirId> open_dirs_;
};

}  // namespace

CoreResult<std::string> package_context(const fs::path& context_dir) {
  const std::string shown = text::utf8_lossy(context_dir.string());
  struct stat st {};
  if (::stat(context_dir.c_str(), &st) != 0)
    return err(CoreError::invalid_input(fmt::format("context dir not found: {}", shown)));
  if (!S_ISDIR(st.st_mode))
    return err(CoreError::invalid_input(fmt::format("context path is not a directory: {}", shown)));
  std::error_code ec;
  fs::path real_root = fs::canonical(context_dir, ec);
  if (ec) return err(CoreError::invalid_input(fmt::format("context dir not found: {}", shown)));

  std::string out;
  ArchivePtr a(archive_write_new());
  if (!a) return err(CoreError::internal("failed to write archive: out of memory"));
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &out, nullptr, &append_to_buffer, nullptr, nullptr) != ARCHIVE_OK)
    return err(CoreError::internal(fmt::format("failed to write archive: {}", archive_text(a.get()))));

  Walker walker(a.get(), context_dir, real_root);
  if (auto r = walker.walk(context_dir, {st.st_dev, st.st_ino}); !r) {
    // Freed normally, the archive would first finish the open entry, padding
    // the rest of a large file with zeros through the compressor: an
    // interrupted packing would go on for most of its time. Marked failed,
    // closing skips that entry but still ends the compressor (freeing alone
    // would leave its state allocated).
    archive_write_fail(a.get());
    archive_write_close(a.get());
    return err(std::move(r).error());
  }

  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return err(CoreError::internal(fmt::format("failed to finish archive: {}", archive_text(a.get()))));
  return out;
}

}  // namespace container
