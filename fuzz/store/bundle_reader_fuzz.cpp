// Arbitrary bytes as a bundle file: the reader accepts them with every
// record inside the file, its digest checked and its clock in range, or
// refuses them with a format error; it never reads past the end.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "store/bundle.h"

namespace st = ombry_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto parsed = st::read_bundle(bytes);
  if (!parsed.ok()) {
    if (parsed.error().kind() != ombry_core::ErrorKind::Format) std::abort();
    return 0;
  }
  for (const auto& r : parsed.value().records) {
    if (r.hlc < 0 || r.hlc >= st::kBundleMaxHlc) std::abort();
    if (r.blob.size() > st::kBundleMaxBlob) std::abort();
    if (!r.blob.empty()) {
      if (r.blob.data() < data || r.blob.data() + r.blob.size() > data + size) std::abort();
      if (ombry_core::Hash::sha256(r.blob) != r.hash) std::abort();
    }
  }
  return 0;
}
