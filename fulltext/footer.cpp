#include "fulltext/footer.h"

#include <zlib.h>

#include "fulltext/json_util.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

using json_util::Json;
using json_util::JsonError;

const Version& engine_version() {
  static const Version v{0, 26, 1, 7};
  return v;
}

std::string version_to_json(const Version& v) {
  return "{\"major\":" + std::to_string(v.major) + ",\"minor\":" + std::to_string(v.minor) +
         ",\"patch\":" + std::to_string(v.patch) +
         ",\"index_format_version\":" + std::to_string(v.index_format_version) + "}";
}

void Crc32::update(std::span<const uint8_t> bytes) {
  // zlib takes at most UINT_MAX bytes per call.
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc_ = static_cast<uint32_t>(::crc32(crc_, bytes.data(), static_cast<uInt>(n)));
    bytes = bytes.subspan(n);
    count_ += n;
  }
}

std::string Footer::to_json() const {
  return "{\"version\":" + version_to_json(version) + ",\"crc\":" + std::to_string(crc) + "}";
}

std::vector<uint8_t> Footer::serialize() const {
  std::string text = to_json();
  std::vector<uint8_t> out(text.begin(), text.end());
  append_u32_le(out, static_cast<uint32_t>(text.size()));
  append_u32_le(out, kFooterMagic);
  return out;
}

namespace {

Result<Version, JsonError> version_from_json(const Json& v) {
  const char* rec = "struct Version";
  Version out;
  out.major = TRY(json_util::as_u32(*TRY(json_util::member(v, "major", rec))));
  out.minor = TRY(json_util::as_u32(*TRY(json_util::member(v, "minor", rec))));
  out.patch = TRY(json_util::as_u32(*TRY(json_util::member(v, "patch", rec))));
  out.index_format_version =
      TRY(json_util::as_u32(*TRY(json_util::member(v, "index_format_version", rec))));
  return out;
}

Result<Footer, JsonError> footer_from_json(std::string_view text) {
  Json v = TRY(json_util::parse_strict(text));
  const char* rec = "struct Footer";
  Footer f;
  f.version = TRY(version_from_json(*TRY(json_util::member(v, "version", rec))));
  f.crc = TRY(json_util::as_u32(*TRY(json_util::member(v, "crc", rec))));
  return f;
}

}  // namespace

Result<Footer, IoError> Footer::from_json(std::string_view text) {
  auto r = footer_from_json(text);
  if (!r.ok()) return err(r.error().to_io());
  return *r;
}

Result<std::pair<Footer, FileSlice>, IoError> Footer::extract_footer(const FileSlice& file) {
  const size_t len = file.len();
  if (len < 4) {
    return err(IoError::unexpected_eof(
        "File corrupted. The file is smaller than 4 bytes (len=" + std::to_string(len) + ")."));
  }
  if (len < 8) {
    // Too short for the length and the magic: never read before byte 0.
    return err(IoError::unexpected_eof(
        "File corrupted. The file is smaller than the 8 bytes of a footer's length and magic "
        "(len=" +
        std::to_string(len) + ")."));
  }
  OwnedBytes tail = TRY(file.read_bytes_slice({len - 8, len}));
  if (tail.len() < 8) return err(fill_error());
  const uint32_t n = load_u32_le(tail.data());
  const uint32_t magic = load_u32_le(tail.data() + 4);
  if (magic != kFooterMagic) {
    return err(IoError::invalid_data(
        "Footer magic byte mismatch. File corrupted or index was created using old an tindrel "
        "version which is not supported anymore. Please use tindrel 0.15 or above to recreate "
        "the index."));
  }
  if (n > kFooterMaxLen) {
    return err(IoError::invalid_data("Footer seems invalid as it suggests a footer len of " +
                                     std::to_string(n) +
                                     ". File is corrupted, or the index was created with a "
                                     "different & old version of tindrel."));
  }
  if (len < static_cast<size_t>(n) + 8) {
    return err(
        IoError::unexpected_eof("File corrupted. The file is smaller than it's footer bytes (len=" +
                                std::to_string(static_cast<size_t>(n) + 8) + ")."));
  }
  OwnedBytes record = TRY(file.read_bytes_slice({len - 8 - n, len - 8}));
  auto text = record.as_span();
  Footer footer = TRY(from_json({reinterpret_cast<const char*>(text.data()), text.size()}));
  return std::pair<Footer, FileSlice>{footer, file.slice_to(len - n - 8)};
}

Result<void, OpenReadError> Footer::is_compatible() const {
  if (version.index_format_version < kMinReadableFormat ||
      version.index_format_version > kMaxReadableFormat) {
    return err(OpenReadError::incompatible(
        Incompatibility{Incompatibility::FormatMismatch{engine_version(), version}}));
  }
  return {};
}

Result<size_t, IoError> FooterProxy::write(std::span<const uint8_t> buf) {
  if (!inner_ || !hasher_) fatal("write on a terminated footer writer");
  size_t n = TRY(inner_->write(buf));
  hasher_->update(buf.first(std::min(n, buf.size())));
  return n;
}

Result<void, IoError> FooterProxy::flush() {
  if (!inner_) fatal("flush on a terminated footer writer");
  return inner_->flush();
}

Result<void, IoError> FooterProxy::terminate_ref(TerminateToken) {
  if (!inner_ || !hasher_) fatal("terminate on a terminated footer writer");
  Footer footer{engine_version(), hasher_->finalize()};
  hasher_.reset();
  auto inner = std::move(inner_);
  TRY(inner->write_all(footer.serialize()));
  return terminate_inner(std::move(inner));
}

}  // namespace ombry::fulltext
