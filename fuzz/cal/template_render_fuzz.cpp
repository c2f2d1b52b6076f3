// A template and a grain's fields from one input (split at the first NUL
// byte): parse, then render plain and sectioned forms under a small limit.
// No crash, and a successful render never exceeds the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cal/templates/render.h"

namespace {

constexpr std::size_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombry_cal::templates;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  std::string_view tpl_text = input.substr(0, cut);
  std::string_view fields_text = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  auto tpl = parse_template_any(tpl_text);
  if (!tpl.ok()) return 0;

  std::vector<ombry_cal::CalGrainResult> grains(3);
  auto fields = nlohmann::json::parse(fields_text, nullptr, false);
  const char* types[] = {"fact", "recommendation", "group"};
  for (std::size_t i = 0; i < grains.size(); ++i) {
    grains[i].grain_type = types[i];
    grains[i].hash = std::string(64, 'a');
    if (!fields.is_discarded()) grains[i].fields = fields;
  }
  TemplateContext ctx;
  ctx.now = 1700000000;
  ctx.count = grains.size();
  ctx.variables = {{"v", std::string(fields_text.substr(0, 64))}};
  for (auto level : {DisclosureLevel::Full, DisclosureLevel::Summary}) {
    ctx.disclosure = level;
    auto out = render_with_limit(tpl.value(), grains, ctx, kLimit);
    if (out.ok() && out.value().size() > kLimit) std::abort();
  }
  if (tpl.value().sectioned()) {
    std::vector<SourceSection> sources(2);
    sources[0].grains = grains;
    sources[1].omitted = grains;
    AssemblyContext assembly{"a", "i", "tokens", 2, 6, 100, 50};
    auto out = render_sectioned(*tpl.value().sections, sources, ctx, &assembly, kLimit);
    if (out.ok() && out.value().size() > kLimit) std::abort();
  }
  return 0;
}
