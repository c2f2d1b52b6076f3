// Arbitrary JSON into the grain readers and builders: every reader answers
// with a value or a message, every grain serialises or fails with a coded
// format error, and what serialises decodes again to the same identity.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/format/deserialize.h"
#include "core/format/serialize.h"
#include "core/format/tool_schema/tool_schema.h"
#include "core/ns.h"
#include "core/time.h"
#include "core/types/capability.h"
#include "core/types/event.h"
#include "core/types/json_schema_subset.h"
#include "core/types/skill.h"
#include "core/types/state.h"
#include "core/types/tool.h"
#include "core/types/trigger.h"

using namespace ombry_core;
namespace fs = format::serialize;

namespace {

std::int64_t fixed_clock() { return 1700000000000; }

// Serialises, then checks that the blob decodes and names itself.
template <class G>
void check_grain(const G& g) {
  auto r = fs::serialize_grain(g, fixed_clock);
  if (!r.ok()) {
    auto code = r.error().code();
    if (code != "FMT-E001" && code != "FMT-E002") std::abort();
    return;
  }
  auto again = fs::serialize_grain(g, fixed_clock);
  if (!again.ok() || again->blob != r->blob) std::abort();
  auto d = format::deserialize::deserialize_blob(r->blob);
  if (!d.ok() || d->hash() != r->hash) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The raw text, valid UTF-8 or not, through the text helpers and fields.
  (void)time::iso8601_to_ms(text);
  (void)ns::NsScope::parse(text);
  (void)ns::require_writable_ns(text);
  (void)types::capability::split_url(text);
  (void)types::capability::AllowedHost::parse_labeled(text, "fuzz");
  (void)types::trigger::strip_grain_scheme(text);
  check_grain(types::Fact(std::string(text), "r", "o").with_namespace(std::string(text)));

  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;

  (void)types::ContentBlock::list_from_json(j);
  (void)types::ContentBlock::from_json(j);
  (void)types::TokenUsage::from_json(j);
  (void)types::ToolAnnotations::from_json(j);
  (void)types::SkillStrategy::from_json(j);
  auto decl = types::capability::Declaration::parse(j);
  if (decl.ok()) (void)decl->permits("https://a.b/x", "GET", std::nullopt, {});
  (void)types::capability::validate_transfer_limits(&j);
  auto validator = types::json_schema_subset::SchemaValidator::standard();
  (void)validator.validate(j);
  (void)types::json_schema_subset::validate_instance_rec(j, j, 0);

  // A definition carrying the value in every JSON-valued field.
  types::Tool tool("fuzz.tool");
  tool.kind = types::ToolKind::Definition;
  tool.input = j;
  tool.input_schema = j;
  tool.locked_params = j;
  tool.examples = std::vector<Json>{j};
  tool.common.created_at = 1;
  check_grain(tool);
  for (auto f : {format::tool_schema::ToolSchemaFormat::OpenAiTools,
                 format::tool_schema::ToolSchemaFormat::Anthropic,
                 format::tool_schema::ToolSchemaFormat::Mcp}) {
    (void)format::tool_schema::render_json(tool, f);
  }
  // The typed view of what was stored serialises to the same bytes.
  if (auto blob = fs::serialize_grain(tool, fixed_clock); blob.ok()) {
    auto back = format::deserialize::deserialize_blob(blob->blob)->to_tool();
    if (!back.ok()) std::abort();
    auto again = fs::serialize_grain(*back, fixed_clock);
    if (!again.ok() || again->blob != blob->blob) std::abort();
  }

  types::Fact fact("s", "r", "o");
  fact.common.context = j;
  fact.common.provenance_chain.push_back({j});
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) fact.common.extra_fields[it.key()] = it.value();
  }
  check_grain(fact);

  types::State state;
  state.context = j;
  state.common.context = j;
  check_grain(state);

  if (auto blocks = types::ContentBlock::list_from_json(j); blocks.ok()) {
    types::Event ev("e");
    ev.content_blocks = *blocks;
    check_grain(ev);
  }
  types::Trigger trig(types::TriggerKind::Memory, "wf");
  trig.predicate = j;
  trig.config = j;
  check_grain(trig);
  return 0;
}
