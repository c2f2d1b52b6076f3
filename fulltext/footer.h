// The footer every segment file ends in: the compact JSON record
// {"version":{...},"crc":C}, its length as u32 LE and the magic 1337 as u32 LE.
// `FooterProxy` hashes the body as it is written and appends the footer on
// terminate; `extract_footer` takes it off again, checking every length
// against the file before reading, so a damaged file is an error value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/error.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

// This engine's version record: 0.26.1, index format 7.
const Version& engine_version();

std::string version_to_json(const Version& v);

inline constexpr uint32_t kFooterMagic = 1337;
inline constexpr uint32_t kFooterMaxLen = 50000;
inline constexpr uint32_t kMinReadableFormat = 4;
inline constexpr uint32_t kMaxReadableFormat = 7;

// Running CRC-32 (IEEE) over bytes fed in pieces.
class Crc32 {
 public:
  void update(std::span<const uint8_t> bytes);
  uint32_t finalize() const { return crc_; }
  uint64_t bytes_hashed() const { return count_; }
  static uint32_t of(std::span<const uint8_t> bytes) {
    Crc32 c;
    c.update(bytes);
    return c.finalize();
  }

 private:
  uint32_t crc_ = 0;
  uint64_t count_ = 0;
};

struct Footer {
  Version version;
  uint32_t crc = 0;

  std::string to_json() const;
  // The whole tail: JSON, its length and the magic.
  std::vector<uint8_t> serialize() const;
  static Result<Footer, IoError> from_json(std::string_view text);

  // Splits a whole stored file into its footer and its body.
  static Result<std::pair<Footer, FileSlice>, IoError> extract_footer(const FileSlice& file);
  // The index-format check of an opened file: IncompatibleIndex outside 4..7.
  Result<void, OpenReadError> is_compatible() const;
};

class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {}
  Result<size_t, IoError> write(std::span<const uint8_t> buf) override;
  Result<void, IoError> flush() override;
  Result<void, IoError> terminate_ref(TerminateToken) override;

 private:
  std::optional<Crc32> hasher_ = Crc32();
  std::unique_ptr<TerminatingWrite> inner_;
};

}  // namespace ombry::fulltext
