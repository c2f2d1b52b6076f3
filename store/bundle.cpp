// Bundle export and import. Export writes a temporary file, flushes it to
// stable storage, renames it over the target and flushes the directory, so
// a crash leaves the old file or the whole new one. Import maps the file
// read-only and checks every record before the first write.
#include "store/bundle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <variant>

#include "store/json_read.h"
#include "store/ombry.h"
#include "store/read_util.h"
#include "store/text.h"

namespace ombry_store {

namespace {

constexpr std::string_view kExportedPrefixes[] = {
    "qry:", "tpl:", "retention:", "retention_floor:", "anon:", "hold:"};

OmbryError bundle_err(std::string text) { return OmbryError::format(std::move(text)); }

OmbryError os_err() { return db_err_text(std::strerror(errno)); }

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int64_t>(v);
}

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A file mapped read-only for the length of an import.
class MappedFile {
 public:
  static StoreResult<MappedFile> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ombry::err(os_err());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      auto e = os_err();
      ::close(fd);
      return ombry::err(e);
    }
    MappedFile m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ > 0) {
      void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        auto e = os_err();
        ::close(fd);
        return ombry::err(e);
      }
      m.data_ = static_cast<const std::uint8_t*>(p);
    }
    ::close(fd);
    return m;
  }
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

StoreResult<void> write_all(int fd, const std::vector<std::uint8_t>& buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ombry::err(os_err());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Temporary file beside the target, flushed, renamed over it, and the
// directory flushed so that the rename itself survives a crash.
StoreResult<void> write_bundle_file(const std::string& path, const std::vector<std::uint8_t>& buf) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ombry::err(os_err());
  auto w = write_all(fd, buf);
  if (w.ok() && ::fsync(fd) != 0) w = ombry::err(os_err());
  if (::close(fd) != 0 && w.ok()) w = ombry::err(os_err());
  if (w.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) w = ombry::err(os_err());
  if (!w.ok()) {
    ::unlink(tmp.c_str());
    return w;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return ombry::err(os_err());
  const int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return ombry::err(os_err());
  return {};
}

std::string normalize_bundle_meta(std::string_view value) {
  auto parsed = json_read::value(value);
  if (!parsed.ok()) return std::string(value);
  ombry_core::Json j = std::move(parsed).value();
  if (j.is_object()) j.erase("last_run_at");
  return ombry_core::json_text(j);
}

StoreResult<ParsedBundle> read_bundle(std::span<const std::uint8_t> bytes) {
  ParsedBundle out;
  const std::uint64_t size = bytes.size();
  if (size < 4) return ombry::err(bundle_err("not a MGB1/MGB2 bundle"));
  const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
  std::uint64_t pos = 4;
  if (magic == "MGB2") {
    if (size < 8) return ombry::err(bundle_err("truncated bundle meta segment"));
    const std::uint64_t n = le32(bytes.data() + 4);
    if (8 + n > size) return ombry::err(bundle_err("truncated bundle meta segment"));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data() + 8),
                                static_cast<std::size_t>(n));
    auto parsed = json_read::value(text);
    if (!parsed.ok())
      return ombry::err(bundle_err("malformed bundle meta segment: " + parsed.error()));
    const ombry_core::Json& j = parsed.value();
    if (!j.is_object()) {
      return ombry::err(bundle_err("malformed bundle meta segment: invalid type: " +
                                   ombry_core::describe_json(j) + ", expected a map"));
    }
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        return ombry::err(bundle_err("malformed bundle meta segment: invalid type: " +
                                     ombry_core::describe_json(v) + ", expected a string"));
      }
      out.meta[k] = v.get<std::string>();
    }
    pos = 8 + n;
  } else if (magic != "MGB1") {
    return ombry::err(bundle_err("not a MGB1/MGB2 bundle"));
  }
  std::uint64_t index = 0;
  while (pos != size) {
    if (size - pos < 45) return ombry::err(bundle_err("truncated bundle record"));
    const std::uint8_t* p = bytes.data() + pos;
    const std::uint64_t len = le32(p + 41);
    if (len > kBundleMaxBlob) {
      return ombry::err(bundle_err("bundle record " + std::to_string(index) +
                                   " carries a blob of " + std::to_string(len) +
                                   " bytes, more than the 16 MiB a record "
                                   "may hold — refusing the whole bundle, nothing was imported"));
    }
    if (len > size - pos - 45) return ombry::err(bundle_err("truncated bundle blob"));
    BundleRecord r;
    r.op = p[0];
    r.hlc = le64(p + 1);
    std::array<std::uint8_t, Hash::kSize> h{};
    std::copy_n(p + 9, Hash::kSize, h.begin());
    r.hash = Hash(h);
    r.blob = bytes.subspan(static_cast<std::size_t>(pos + 45), static_cast<std::size_t>(len));
    // A record's clock raises the handle's clock: a negative value or one
    // past 2^62 would leave no room for the clock to advance.
    if (r.hlc < 0 || r.hlc >= kBundleMaxHlc) {
      return ombry::err(bundle_err("bundle record " + std::to_string(index) + " has hlc " +
                                   std::to_string(r.hlc) +
                                   " outside 0..2^62 — refusing the whole bundle, nothing was "
                                   "imported"));
    }
    if (len > 0) {
      const Hash digest = Hash::sha256(r.blob);
      if (digest != r.hash) {
        return ombry::err(bundle_err("bundle record " + std::to_string(index) + " is labelled " +
                                     r.hash.to_hex() + " but its bytes hash to " + digest.to_hex() +
                                     " — refusing the whole bundle, nothing was imported"));
      }
    }
    out.records.push_back(r);
    pos += 45 + len;
    ++index;
  }
  return out;
}

void append_bundle_record(std::vector<std::uint8_t>& out, std::uint8_t op, std::int64_t hlc,
                          std::span<const std::uint8_t> hash, std::span<const std::uint8_t> blob) {
  out.push_back(op);
  const auto v = static_cast<std::uint64_t>(hlc);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.insert(out.end(), hash.begin(), hash.end());
  const auto n = static_cast<std::uint32_t>(blob.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), blob.begin(), blob.end());
}

StoreResult<BundleStats> Ombry::bundle_since(std::int64_t since, const std::string& path) {
  const std::vector<OpRecord> ops =
      TRY(changes_since_inner(since, {}, std::numeric_limits<std::int64_t>::max()));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view prefix : kExportedPrefixes) {
    for (auto& [rest, value] : TRY(meta_scan(prefix)))
      pairs.emplace_back(std::string(prefix) + rest, normalize_bundle_meta(value));
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::uint8_t> buf;
  buf.reserve(65536);
  if (!pairs.empty()) {
    ombry_core::Json seg = ombry_core::Json::object();
    for (const auto& [k, v] : pairs) seg[k] = v;
    const std::string text = ombry_core::json_text(seg);
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
      return ombry::err(bundle_err("bundle meta segment: larger than 4 GiB"));
    buf.insert(buf.end(), {'M', 'G', 'B', '2'});
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) buf.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    buf.insert(buf.end(), text.begin(), text.end());
  } else {
    buf.insert(buf.end(), {'M', 'G', 'B', '1'});
  }
  BundleStats stats;
  stats.last_op_seq = since;
  for (const OpRecord& r : ops) {
    std::vector<std::uint8_t> blob;
    if (r.op != 3) {
      Params p;
      p.push_back(read_util::hash_value(r.hash));
      Rows rows = TRY(db_->query_hot("SELECT blob FROM grains WHERE hash = ?1", std::move(p)));
      if (!rows.empty()) {
        if (const auto* b = rows[0].blob_ref(0)) blob = *b;
      }
    }
    append_bundle_record(buf, static_cast<std::uint8_t>(r.op & 0xff), r.hlc, r.hash.bytes(), blob);
    stats.last_op_seq = r.op_seq;
  }
  TRY(write_bundle_file(path, buf));
  stats.ops = ops.size();
  struct stat st {};
  stats.bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return stats;
}

namespace {

std::int64_t updated_at(std::string_view text) {
  auto j = json_read::value(text);
  if (!j.ok() || !j.value().is_object()) return 0;
  const auto* u = ombry_core::json_member(j.value(), "updated_at");
  if (!u) return 0;
  const auto v = ombry_core::json_as_i64(*u);
  return v && *v >= 0 ? *v : 0;
}

}  // namespace

StoreResult<bool> Ombry::erase_replayed(const Hash& hash) {
  const auto ns = TRY(grain_namespace(hash));
  bool held = false;
  if (ns) held = TRY(hold_for_ns_on(*db_, *ns)).has_value();
  TRY(forget_guarded_inner(hash, std::nullopt, std::nullopt));
  return held;
}

StoreResult<void> Ombry::gate_bundle_authors(const ParsedBundle& bundle,
                                             BundleImportReport& report) {
  namespace fmt = ombry_core::format::deserialize;
  const attest::TrustedAuthors& authors = *trusted_authors_;
  std::set<Hash> trusted;
  std::set<Hash> unknown;
  for (const BundleRecord& r : bundle.records) {
    if (r.blob.empty()) continue;
    const DeserializedGrain g = TRY(fmt::deserialize_blob(r.blob));
    const auto a = TRY(attest::parse_attestation(g));
    if (!a) continue;
    const attest::Verdict v = authors.check(*a);
    if (const auto* bad = std::get_if<attest::Invalid>(&v)) {
      return ombry::err(OmbryError(ErrorKind::AttestationInvalid,
                                   "bundle attestation " + a->hash.to_hex() + ": " + bad->message +
                                       " — refusing the whole bundle, nothing was imported"));
    }
    (std::holds_alternative<attest::Verified>(v) ? trusted : unknown).insert(a->attests);
  }
  for (const BundleRecord& r : bundle.records) {
    if ((r.op != 1 && r.op != 2) || r.blob.empty()) continue;
    const DeserializedGrain g = TRY(fmt::deserialize_blob(r.blob));
    if (TRY(attest::parse_attestation(g))) continue;
    const GrainView view = extract_view(g, 0);
    if (view.namespace_ == "agent:attest" || view.namespace_ == "agent:harness" ||
        view.namespace_ == "agent:authz")
      continue;
    if (trusted.contains(r.hash) || TRY(has_local_valid_attestation(r.hash))) {
      ++report.attested;
    } else if (unknown.contains(r.hash)) {
      ++report.signed_by_unknown_keys;
    } else {
      ++report.unsigned_;
    }
  }
  const std::uint64_t lacking = report.signed_by_unknown_keys + report.unsigned_;
  if (authors.policy == attest::AttestPolicy::Require && lacking > 0) {
    return ombry::err(OmbryError(
        ErrorKind::AttestationRequired,
        std::to_string(lacking) + " grain(s) without a valid attestation from a trusted author (" +
            std::to_string(report.signed_by_unknown_keys) + " signed by unknown keys, " +
            std::to_string(report.unsigned_) +
            " unsigned) — policy is require, refusing the whole bundle, nothing was imported"));
  }
  return {};
}

StoreResult<BundleImportReport> Ombry::import_bundle_until(const std::string& path,
                                                           std::optional<std::int64_t> until) {
  const MappedFile file = TRY(MappedFile::open(path));
  const ParsedBundle bundle = TRY(read_bundle(file.bytes()));
  BundleImportReport report;
  if (trusted_authors_ && trusted_authors_->policy != attest::AttestPolicy::Off)
    TRY(gate_bundle_authors(bundle, report));
  for (const BundleRecord& r : bundle.records) {
    if (until && r.hlc > *until) {
      ++report.skipped;
      continue;
    }
    switch (r.op) {
      case 1: {
        if (r.blob.empty() || TRY(has_grain(*db_, r.hash))) {
          ++report.skipped;
          break;
        }
        TRY(insert_blob(std::vector<std::uint8_t>(r.blob.begin(), r.blob.end()), r.hash, 1, r.hlc));
        ++report.applied;
        break;
      }
      case 2: {
        const bool present = TRY(has_grain(*db_, r.hash));
        std::vector<std::uint8_t> blob;
        bool inserted = false;
        if (r.blob.empty()) {
          if (present) {
            if (auto b = TRY(blob_by_hash(*db_, r.hash))) blob = std::move(*b);
          }
          if (blob.empty()) {
            ++report.skipped;
            break;
          }
        } else {
          blob.assign(r.blob.begin(), r.blob.end());
          if (!present) {
            TRY(insert_blob(blob, r.hash, 2, r.hlc));
            inserted = true;
          }
        }
        bool changed = false;
        auto decoded = ombry_core::format::deserialize::deserialize_blob(blob);
        if (decoded.ok()) {
          for (const Hash& parent : superseded_parents(decoded.value()))
            changed = TRY(apply_supersede_flip(r.hash, parent)) || changed;
        }
        if (!inserted && changed) TRY(log_op(2, r.hash, r.hlc));
        if (inserted || changed) {
          ++report.applied;
        } else {
          ++report.skipped;
        }
        break;
      }
      case 3: {
        // A replicated erase goes through whatever hold the namespace is
        // under; the hold is only counted.
        auto erased = erase_replayed(r.hash);
        if (!erased.ok()) {
          if (erased.error().kind() != ErrorKind::NotFound) return ombry::err(erased.error());
          ++report.skipped;
          break;
        }
        ++report.applied;
        if (erased.value()) ++report.held;
        break;
      }
      default:
        return ombry::err(bundle_err("unknown bundle op " + std::to_string(r.op)));
    }
  }
  bool anon_written = false;
  for (const auto& row : bundle.meta) {
    const std::string& key = row.first;
    const std::string& value = row.second;
    if (until && !has_prefix(key, "hold:")) {
      ++report.meta_skipped;
      continue;
    }
    const bool known = std::any_of(std::begin(kExportedPrefixes), std::end(kExportedPrefixes),
                                   [&](std::string_view p) { return has_prefix(key, p); });
    if (!known) {
      ++report.meta_skipped;
      continue;
    }
    const auto local = TRY(meta_get(key));
    if (!local) {
      TRY(meta_put(key, value));
      ++report.meta_applied;
      anon_written = anon_written || has_prefix(key, "anon:");
      continue;
    }
    if (!has_prefix(key, "qry:") && !has_prefix(key, "tpl:")) {
      ++report.meta_skipped;
      continue;
    }
    auto incoming = json_read::value(value);
    if (!incoming.ok() || updated_at(value) <= updated_at(*local)) {
      ++report.meta_skipped;
      continue;
    }
    ombry_core::Json in = std::move(incoming).value();
    if (in.is_object()) {
      auto here = json_read::value(*local);
      if (here.ok() && here.value().is_object()) {
        if (const auto* lr = ombry_core::json_member(here.value(), "last_run_at");
            lr && !lr->is_null())
          in["last_run_at"] = *lr;
      }
    }
    TRY(meta_put(key, ombry_core::json_text(in)));
    ++report.meta_applied;
  }
  if (anon_written) TRY(reload_anon_policies());
  return report;
}

}  // namespace ombry_store
