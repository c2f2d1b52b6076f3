// The spill reader over any bytes: a record, a build chunk in pieces and a
// probe chunk either decode or fail with an error, never crash; what
// decodes writes back to bytes that decode to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/core/vdbe/hash_spill_record.h"

using namespace qorda_core;

namespace {

bool same(const vdbe::HashEntry& a, const vdbe::HashEntry& b) {
  if (a.hash != b.hash || a.rowid != b.rowid || a.key_values.size() != b.key_values.size() ||
      a.payload_values.size() != b.payload_values.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.key_values.size(); ++i) {
    if (a.key_values[i].debug() != b.key_values[i].debug()) return false;
  }
  for (std::size_t i = 0; i < a.payload_values.size(); ++i) {
    if (a.payload_values[i].debug() != b.payload_values[i].debug()) return false;
  }
  return true;
}

void round_trip(const vdbe::HashEntry& e) {
  std::vector<std::uint8_t> out(vdbe::serialized_size(e));
  if (vdbe::serialize_to_slice(e, out) != out.size()) std::abort();
  auto back = vdbe::deserialize(out);
  if (!back.ok() || back.value().second != out.size() || !same(back.value().first, e)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto r = vdbe::deserialize(bytes); r.ok()) {
    if (r.value().second > size) std::abort();
    round_trip(r.value().first);
  }
  // A build partition arrives in two reads cut at the first byte's place.
  const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  auto first = vdbe::parse_build_chunk_bytes(bytes.subspan(0, cut));
  if (first.ok()) {
    if (first.value().consumed > cut) std::abort();
    std::vector<std::uint8_t> rest(data + first.value().consumed, data + size);
    auto second = vdbe::parse_build_chunk_bytes(rest);
    if (second.ok() && second.value().consumed > rest.size()) std::abort();
    for (const auto& e : first.value().entries) round_trip(e);
  }
  auto probe = vdbe::parse_probe_chunk(bytes, size > 0 ? data[size - 1] % 8 : 0);
  if (probe.ok()) {
    for (const auto& e : probe.value()) round_trip(e);
    if (vdbe::serialize_chunk(probe.value()).size() > size) std::abort();
  }
  return 0;
}
