// Outside text as a JSON path: it parses or fails with the bad-path error,
// and a parsed path navigates and edits a fixed document without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/json/jsonb.h"

using namespace qorda_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = parse_path(text);
  if (!path.ok()) return 0;
  if (path.value().elements.empty()) std::abort();
  static auto doc = parse_text(R"({"a":[1,{"b":"x"},[2,3]],"c d":{"e":null},"f":[]})");
  const Bytes& d = doc.value();
  if (auto at = find(d, path.value())) {
    if (!to_text(d, *at).ok()) std::abort();
  }
  static const std::uint8_t kValue[] = {0x13, '7'};
  for (auto mode : {EditMode::Set, EditMode::Insert, EditMode::Replace, EditMode::Remove}) {
    Bytes copy = d;
    if (edit(copy, path.value(), mode, View(kValue, sizeof kValue))) {
      if (!to_text(copy).ok()) std::abort();
    }
  }
  return 0;
}
