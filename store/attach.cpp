// Attachments: byte strings stored once per content under "cas://sha256:"
// and their digest, in the sidecar directory beside the memory file (two
// hex digits, then the other 62), sealed with the attachment key when the
// memory is keyed. A file reaches its name only by a rename after its bytes
// are on stable storage, so a crash never leaves a short attachment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "store/attach.h"
#include "store/blobcrypt.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

constexpr std::string_view kScheme = "cas://sha256:";
constexpr std::size_t kSealedHead = 21;

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool sealed(std::span<const std::uint8_t> body) {
  return body.size() >= kSealedHead && std::memcmp(body.data(), "MGB-BLOB", 8) == 0 &&
         body[8] == '1';
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

OmbryError missing(std::string_view uri) {
  return db_err_text("blob missing: " + std::string(uri));
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

StoreResult<void> write_synced(const std::string& path, const std::vector<std::uint8_t>& body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ombry::err(db_err_text(std::strerror(errno)));
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return ombry::err(db_err_text(std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return ombry::err(db_err_text(std::strerror(e)));
  }
  if (::close(fd) != 0) return ombry::err(db_err_text(std::strerror(errno)));
  return {};
}

}  // namespace

StoreResult<std::string_view> Ombry::cas_hex(std::string_view uri) {
  if (uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme)
    return ombry::err(OmbryError::validation("not a cas uri: " + std::string(uri)));
  if (uri.size() == kScheme.size() + 64 && is_hex(uri.substr(kScheme.size())))
    return uri.substr(kScheme.size());
  return ombry::err(OmbryError::validation("malformed cas uri: " + std::string(uri)));
}

std::vector<std::string> cas_hexes(const DeserializedGrain& grain) {
  std::vector<std::string> out;
  const auto* refs = grain.find("content_refs");
  if (!refs || !refs->is_array()) return out;
  for (const auto& r : *refs) {
    if (!r.is_object()) continue;
    const auto* u = ombry_core::json_member(r, "uri");
    if (!u || !u->is_string()) u = ombry_core::json_member(r, "u");
    if (!u || !u->is_string()) continue;
    const std::string& text = u->get_ref<const std::string&>();
    if (!text.starts_with(kScheme)) continue;
    const std::string_view rest = std::string_view(text).substr(kScheme.size());
    if (rest.size() == 64 && is_hex(rest)) out.emplace_back(rest);
  }
  return out;
}

std::string fs_blob_path(std::string_view dir, std::string_view hex) {
  return (std::filesystem::path(dir) / std::string(hex.substr(0, 2)) / std::string(hex.substr(2)))
      .string();
}

StoreResult<std::string> Ombry::put_blob(std::span<const std::uint8_t> bytes) {
  TRY(refuse_read_only("put a blob"));
  const Hash digest = Hash::sha256(bytes);
  const std::string hex = digest.to_hex();
  std::vector<std::uint8_t> body;
  if (blob_key_) {
    body = TRY(blobcrypt::seal(blob_key_->bytes(), text_bytes(hex), bytes));
  } else {
    body.assign(bytes.begin(), bytes.end());
  }
  const std::string uri = std::string(kScheme) + hex;
  if (!blobs_dir_) {
    Params p;
    p.push_back(
        Value::blob(std::vector<std::uint8_t>(digest.bytes().begin(), digest.bytes().end())));
    p.push_back(Value::blob(std::move(body)));
    TRY(db_->execute("INSERT OR IGNORE INTO blobs(hash, body) VALUES (?1, ?2)", std::move(p)));
    return uri;
  }
  const std::string path = fs_blob_path(*blobs_dir_, hex);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return uri;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return ombry::err(db_err_text(ec.message()));
  const std::string tmp = path + ".tmp";
  TRY(write_synced(tmp, body));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return ombry::err(db_err_text(std::strerror(errno)));
  return uri;
}

StoreResult<std::vector<std::uint8_t>> Ombry::get_blob(std::string_view uri) {
  const std::string hex(TRY(cas_hex(uri)));
  std::vector<std::uint8_t> body;
  if (!blobs_dir_) {
    auto digest = TRY(Hash::from_hex(hex));
    Params p;
    p.push_back(
        Value::blob(std::vector<std::uint8_t>(digest.bytes().begin(), digest.bytes().end())));
    Rows rows = TRY(db_->query("SELECT body FROM blobs WHERE hash = ?1", std::move(p)));
    if (rows.empty() || !rows[0].blob_ref(0)) return ombry::err(missing(uri));
    body = *rows[0].blob_ref(0);
  } else {
    auto read = read_whole(fs_blob_path(*blobs_dir_, hex));
    if (!read) return ombry::err(missing(uri));
    body = std::move(*read);
  }
  if (sealed(body)) {
    if (!blob_key_) {
      return ombry::err(OmbryError(ErrorKind::Crypto,
                                   "this attachment is encrypted; reopen the memory with its key"));
    }
    body = TRY(blobcrypt::open(blob_key_->bytes(), text_bytes(hex), body));
  }
  if (Hash::sha256(body).to_hex() != hex)
    return ombry::err(db_err_text("blob corrupt: " + std::string(uri)));
  return body;
}

StoreResult<std::uint64_t> Ombry::blob_len(std::string_view uri) {
  const std::string hex(TRY(cas_hex(uri)));
  std::uint64_t size = 0;
  std::vector<std::uint8_t> head;
  if (!blobs_dir_) {
    auto digest = TRY(Hash::from_hex(hex));
    Params p;
    p.push_back(
        Value::blob(std::vector<std::uint8_t>(digest.bytes().begin(), digest.bytes().end())));
    Rows rows = TRY(db_->query(
        "SELECT length(body), substr(body, 1, 21) FROM blobs WHERE hash = ?1", std::move(p)));
    if (rows.empty() || !rows[0].integer(0)) return ombry::err(missing(uri));
    size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *rows[0].integer(0)));
    if (const auto* b = rows[0].blob_ref(1)) head = *b;
  } else {
    const int fd = ::open(fs_blob_path(*blobs_dir_, hex).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ombry::err(missing(uri));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return ombry::err(db_err_text(std::strerror(e)));
    }
    size = static_cast<std::uint64_t>(st.st_size);
    head.resize(kSealedHead);
    const ssize_t n = ::read(fd, head.data(), head.size());
    const int e = errno;
    ::close(fd);
    if (n < 0) return ombry::err(db_err_text(std::strerror(e)));
    head.resize(static_cast<std::size_t>(n));
  }
  if (sealed(head)) return size < blobcrypt::kOverhead ? 0 : size - blobcrypt::kOverhead;
  return size;
}

StoreResult<std::optional<std::vector<std::uint8_t>>> read_blob_offline(std::string_view location,
                                                                        std::string_view uri) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  const std::string hex(TRY(Ombry::cas_hex(uri)));
  if (location.starts_with("postgres://") || location.starts_with("postgresql://"))
    return ombry::err(not_supported("reading attachments of PostgreSQL memories"));
  auto body = read_whole(fs_blob_path(std::string(location) + ".blobs", hex));
  if (!body) return ombry::err(missing(uri));
  if (sealed(*body)) return Out();
  if (Hash::sha256(*body).to_hex() != hex)
    return ombry::err(db_err_text("blob corrupt: " + std::string(uri)));
  return Out(std::move(*body));
}

}  // namespace ombry_store
