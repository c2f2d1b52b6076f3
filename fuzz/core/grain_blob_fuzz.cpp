// Arbitrary bytes as a stored blob: the decoder must refuse with a coded
// error or yield a grain whose JSON view and typed views can be built. A
// payload the shape guard admits must always decode.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/format/deserialize.h"

using namespace ombry_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);

  // The guard is what makes decoding safe: whatever it admits decodes.
  if (format::deserialize::guard_msgpack_shape(bytes).ok()) {
    std::size_t used = 0;
    if (!format::msgpack::decode(bytes, used).ok()) std::abort();
  }

  auto grain = format::deserialize::deserialize_blob(bytes);
  if (!grain.ok()) {
    auto code = grain.error().code();
    if (code != "FMT-E001" && code != "FMT-E002") std::abort();
    return 0;
  }
  if (grain->hash() != Hash::sha256(bytes)) std::abort();
  Json view = grain->to_json();
  (void)json_text(view);
  switch (grain->grain_type()) {
    case types::GrainType::Tool:
      (void)grain->to_tool();
      break;
    case types::GrainType::Workflow:
      (void)grain->to_workflow();
      break;
    case types::GrainType::Trigger: {
      auto t = grain->to_trigger();
      if (t.ok()) (void)t->incoherence();
      break;
    }
    default:
      break;
  }
  return 0;
}
