// Arbitrary text as a trusted-authors document: it parses or fails with
// the signing-key code, and every key it keeps is listed under its own id.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/attest.h"

using ombry_store::attest::TrustedAuthors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = TrustedAuthors::from_json(text);
  if (!doc.ok()) {
    if (!doc.error().message().starts_with("CRY-E004: signing key invalid: ")) std::abort();
    return 0;
  }
  for (const auto& [id, pk] : doc.value().keys) {
    if (ombry_store::attest::key_id_of(pk) != id) std::abort();
    if (ombry_store::attest::ed25519_point_fault(pk)) std::abort();
  }
  (void)ombry_store::attest::parse_policy(text);
  return 0;
}
