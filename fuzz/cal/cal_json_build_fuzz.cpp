// Arbitrary JSON through every arm of the grain builder and its sinks: no
// crash and no stack overflow whatever the nesting; every refusal is a
// coded error; an accepted grain addresses as the serialiser hashes it.
// The first byte picks the kind; the rest is the JSON text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cal/json_build/json_build.h"
#include "cal/json_build/sinks.h"
#include "core/format/serialize.h"

namespace {

std::int64_t fixed_clock() { return 1700000000000; }

constexpr std::string_view kKinds[] = {
    "fact",      "event",     "state",   "workflow", "tool",    "observation",    "goal",
    "reasoning", "consensus", "consent", "skill",    "trigger", "recommendation", ""};

bool coded(const ombry_core::OmbryError& e) {
  auto m = e.message();
  return m.size() > 9 && m[3] == '-' && m[4] == 'E' && m[8] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombry_cal::json_build;
  if (size == 0) return 0;
  std::string_view kind = kKinds[data[0] % std::size(kKinds)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Json fields = Json::parse(text, nullptr, false);
  if (fields.is_discarded()) return 0;

  auto built = build_typed_grain(kind, fields);
  CollectSink collect;
  auto collected = build_grain_from_json(kind, fields, collect);
  AddressSink address(fixed_clock);
  auto hash = build_grain_from_json(kind, fields, address);
  if (!built.ok()) {
    if (!coded(built.error()) || collected.ok() || hash.ok() || !collect.grains().empty()) {
      std::abort();
    }
    return 0;
  }
  if (!collected.ok() || collect.grains().size() != 1) std::abort();
  auto serialized = std::visit(
      [](const auto& g) { return ombry_core::format::serialize::serialize_grain(g, fixed_clock); },
      *built);
  if (serialized.ok() != hash.ok()) std::abort();
  if (hash.ok() && *hash != serialized->hash) std::abort();
  if (!hash.ok() && !coded(hash.error())) std::abort();
  if (kind == "trigger") {
    ValidateTriggerOnly validate;
    auto v = build_grain_from_json(kind, fields, validate);
    if (!v.ok() && !coded(v.error())) std::abort();
  }
  return 0;
}
