#include <string>

#include "common/siphash.h"
#include "engine/core/io/io.h"

namespace qorda_core::io {

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  return ombry::siphash13(bytes, k0, k1);
}

FileId FileId::from_path_hash(std::string_view path) {
  // The path's bytes and a terminating 0xFF, so "a" + "b" never hashes
  // like "ab" as two writes would.
  std::string bytes(path);
  bytes.push_back(static_cast<char>(0xFF));
  return FileId{0, ombry::siphash13(bytes)};
}

}  // namespace qorda_core::io
