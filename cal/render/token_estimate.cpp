#include "cal/render/token_estimate.h"

#include <vector>

namespace ombry_cal::render {

namespace {

std::uint64_t scalar_len(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return 4;
    case Json::value_t::boolean:
      return v.get<bool>() ? 4 : 5;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size();
    default:
      return v.dump().size();  // numbers: their JSON text
  }
}

}  // namespace

std::uint64_t json_display_len(const Json& value) {
  // An explicit stack: stored fields may nest as deep as any JSON value.
  std::uint64_t total = 0;
  std::vector<const Json*> work{&value};
  while (!work.empty()) {
    const Json* v = work.back();
    work.pop_back();
    if (v->is_array()) {
      total += 2 * v->size();
      for (const auto& e : *v) work.push_back(&e);
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        total += it.key().size() + 4;
        work.push_back(&it.value());
      }
    } else {
      total += scalar_len(*v);
    }
  }
  return total;
}

std::uint32_t estimate_tokens(const GrainView& view, std::uint8_t overhead_class) {
  static constexpr std::uint64_t kOverhead[] = {0, 30, 80};
  std::uint64_t chars =
      view.fields.is_object()
          ? json_display_len(view.fields)
          : view.fields.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  chars += kOverhead[overhead_class < 3 ? overhead_class : 2];
  std::uint64_t tokens = chars / 4;
  if (tokens == 0) return 1;
  return tokens > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(tokens);
}

}  // namespace ombry_cal::render
