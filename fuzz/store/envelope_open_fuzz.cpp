// Arbitrary bytes as a sealed attachment: opening fails with the crypto
// error and releases nothing; the same bytes sealed open to themselves.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "store/blobcrypt.h"

namespace bc = ombry_store::blobcrypt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const bc::Key key{7, 7, 7};
  const std::uint8_t ad[] = {'a', 'd'};
  auto opened = bc::open(key, ad, bytes);
  if (!opened.ok() && opened.error().kind() != ombry_core::ErrorKind::Crypto) std::abort();
  auto sealed = bc::seal(key, ad, bytes);
  if (!sealed.ok()) std::abort();
  if (sealed.value().size() != size + bc::kOverhead) std::abort();
  auto back = bc::open(key, ad, sealed.value());
  if (!back.ok() || back.value() != std::vector<std::uint8_t>(bytes.begin(), bytes.end()))
    std::abort();
  return 0;
}
