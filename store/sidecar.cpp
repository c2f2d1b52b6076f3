// The ".kdf" key sidecar on disk: read it, or create it once with a fresh
// salt. A new sidecar is durable before the engine writes its first sealed
// page: it is written to a temporary file, synced, linked to its name
// (failing when another opener got there first) and its directory synced.
// A missing sidecar beside a memory file that already holds data is
// refused: a new salt would derive another key and strand that data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hex.h"
#include "core/unicode.h"
#include "store/kdf.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

OmbryError io_err(int e) {
  return kdf_err(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
}

// The file's text; nothing (with errno ENOENT) when it does not exist.
StoreResult<std::optional<std::string>> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return ombry::err(io_err(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return ombry::err(io_err(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ombry_core::unicode::is_valid_utf8(text)) {
    return ombry::err(kdf_err("stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

// Whether the memory file (or its write-ahead log) holds any byte.
bool holds_data(const std::string& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) == 0 && st.st_size > 0) return true;
  const std::string wal = db_path + "-wal";
  return ::stat(wal.c_str(), &st) == 0 && st.st_size > 0;
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

StoreResult<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ombry::err(io_err(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `text` durably under `path` unless that name exists: false when
// another opener's sidecar is already there.
StoreResult<bool> create_exclusive(const std::string& path, std::string_view text) {
  std::array<std::uint8_t, 8> tag{};
  TRY(os_random(tag));
  const std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + ombry::hex::encode(tag);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return ombry::err(io_err(errno));
  auto written = write_all(fd, text);
  if (written.ok() && ::fsync(fd) != 0) written = ombry::err(io_err(errno));
  if (::close(fd) != 0 && written.ok()) written = ombry::err(io_err(errno));
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return ombry::err(written.error());
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return false;
    return ombry::err(io_err(link_errno));
  }
  const std::string dir = parent_dir(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return ombry::err(io_err(errno));
  const int synced = ::fsync(dfd);
  const int sync_errno = errno;
  ::close(dfd);
  if (synced != 0) return ombry::err(io_err(sync_errno));
  return true;
}

}  // namespace

StoreResult<SecretKey> Ombry::derive_key_for(std::string_view path, std::string_view passphrase) {
  if (ombry_core::unicode::trim(passphrase).empty()) {
    return ombry::err(kdf_err("passphrase must not be empty or whitespace-only"));
  }
  const std::string db_path(path);
  const std::string sidecar = db_path + ".kdf";
  KdfParams params;
  if (auto text = TRY(read_text(sidecar))) {
    params = TRY(parse_kdf_sidecar(*text, sidecar));
  } else {
    if (holds_data(db_path)) {
      return ombry::err(kdf_err(
          "key sidecar " + ombry_core::unicode::quoted(sidecar) +
          " is missing but the memory file beside it already holds data — a new salt would "
          "derive a different key and leave that data unreadable. Restore the .kdf file this "
          "memory was created with, then open it again"));
    }
    TRY(os_random(params.salt));
    params.memory_kib = kKdfMemoryKib;
    params.time_cost = kKdfTimeCost;
    params.lanes = kKdfLanes;
    if (!TRY(create_exclusive(sidecar, kdf_sidecar_text(params)))) {
      auto again = TRY(read_text(sidecar));
      if (!again) return ombry::err(io_err(ENOENT));
      params = TRY(parse_kdf_sidecar(*again, sidecar));
    }
  }
  return argon2id_key(passphrase, params);
}

}  // namespace ombry_store
