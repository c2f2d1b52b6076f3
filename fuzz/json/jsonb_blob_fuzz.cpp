// Outside bytes as JSONB: validation, rendering, navigation, editing and
// the merge patch each give a result or a coded error and never read past
// the blob, whatever its headers claim. (Validation does not read number
// texts, so a blob that validates may still fail to render.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/json/jsonb.h"

using namespace qorda_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const View blob(data, size);
  (void)validate(blob, 0, size);
  (void)to_text(blob);
  (void)array_length(blob, 0);
  static const char* kPaths[] = {"$[0]", "$.a", "$[#-1]", "$[0][1]", "$.a.b", "$[#]"};
  static const std::uint8_t kValue[] = {0x13, '7'};
  for (const char* p : kPaths) {
    auto path = parse_path(p);
    if (!path.ok()) std::abort();
    if (auto at = find(blob, path.value())) {
      if (*at >= size) std::abort();
      (void)to_text(blob, *at);
    }
    for (auto mode : {EditMode::Set, EditMode::Insert, EditMode::Replace, EditMode::Remove}) {
      Bytes doc(blob.begin(), blob.end());
      if (edit(doc, path.value(), mode, View(kValue, sizeof kValue))) (void)to_text(doc);
    }
  }
  (void)merge_patch(blob, blob);
  static const std::uint8_t kObj[] = {0x3C, 0x17, 'a', 0x00};
  (void)merge_patch(blob, View(kObj, sizeof kObj));
  return 0;
}
