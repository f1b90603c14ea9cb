#include "tunnels/client_instance_id.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "text.hpp"
#include "utils.hpp"

namespace tunnels {

std::optional<std::string> read_stored_client_instance_id(const std::string& file) {
  // An id is short; a huge file is not one, and is not read whole. A FIFO
  // or a device there is refused unread (see read_regular_file).
  const auto content = utils::read_regular_file(file, 65536);
  if (!content) return std::nullopt;
  const std::string_view trimmed = text::trim(*content);
  if (trimmed.size() < 8 || !text::is_valid_utf8(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string get_client_instance_id() {
  const std::string dir = (utils::home_dir() / ".orvan").native();
  const std::string file = dir + "/client_instance_id";
  if (auto stored = read_stored_client_instance_id(file)) return std::move(*stored);
  std::uint64_t r = 0;
  randombytes_buf(&r, sizeof r);
  char id[32];
  std::snprintf(id, sizeof id, "client-%016llx", static_cast<unsigned long long>(r));
  (void)utils::create_dir_all(dir);
  if (const int fd = utils::open_for_writing(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); fd >= 0) {
    (void)utils::write_all(fd, id);
    ::close(fd);
  }
  return id;
}

}  // namespace tunnels
