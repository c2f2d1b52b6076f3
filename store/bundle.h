// Bundle files: a stretch of a memory's operation log with the blobs it
// concerns and, in the "MGB2" form, exported configuration rows. Little
// endian throughout; records run to the end of the file.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "store/db.h"

namespace ombry_store {

// One decoded operation record; the blob is a view into the file bytes.
struct BundleRecord {
  std::span<const std::uint8_t> blob;
  std::uint8_t op = 0;
  std::int64_t hlc = 0;
  Hash hash;
};

struct ParsedBundle {
  std::map<std::string, std::string> meta;
  std::vector<BundleRecord> records;
};

// The largest blob a record may carry and the clock ceiling a record may
// raise the handle's clock to.
inline constexpr std::uint64_t kBundleMaxBlob = 16u << 20;
inline constexpr std::int64_t kBundleMaxHlc = std::int64_t{1} << 62;

// Every check that needs no memory: magic, meta segment, record framing,
// blob sizes, clock values and digests. FMT-E001 on the first fault.
StoreResult<ParsedBundle> read_bundle(std::span<const std::uint8_t> bytes);

// One operation record: op, hlc, the hash bytes, the blob's length, the
// blob.
void append_bundle_record(std::vector<std::uint8_t>& out, std::uint8_t op, std::int64_t hlc,
                          std::span<const std::uint8_t> hash, std::span<const std::uint8_t> blob);

// Writes a temporary file beside `path`, flushes it, renames it over `path`
// and flushes the directory: a crash leaves the old file or the whole new
// one. STO-E001 with the system's text on failure.
StoreResult<void> write_bundle_file(const std::string& path, const std::vector<std::uint8_t>& buf);

// The meta value as exported: compact JSON without a top-level
// "last_run_at" when it parses, else the stored text.
std::string normalize_bundle_meta(std::string_view value);

}  // namespace ombry_store
