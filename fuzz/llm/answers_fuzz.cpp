// Arbitrary bytes as a decision reply: the strict and lenient answer parsers
// answer with answers or a DEC-E003 error, and every answer they give
// writes back to a wire form that parses again to an equal answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/decide/wire.h"
#include "llm/base.h"

using namespace ombry_core::decide;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ombry_llm::parse_json(text);
  if (!value.ok()) return 0;
  static const Questions questions{
      {"c", Question::choice("pick", {{"a", ""}, {"b", ""}, {"c", ""}})},
      {"n", Question::noul("true?")},
      {"s", Question::score("rate", {"low", "mid", "high"})},
  };
  for (bool lenient : {false, true}) {
    auto answers = parse_answers(questions, *value, lenient);
    if (!answers.ok()) {
      if (answers.error().code() != std::string_view("DEC-E003")) std::abort();
      continue;
    }
    for (const auto& [id, a] : *answers) {
      auto again = parse_answer(id, questions.at(id), a.to_wire(), false);
      if (!again.ok() || again->kind != a.kind || again->choice != a.choice) std::abort();
    }
  }
  DecideRequest request{ombry_core::Json("s"), questions, {}};
  auto d = Decision::from_wire(request, *value, "p", "m", true, Clock::now());
  if (d.ok()) (void)d->to_json();
  auto q = questions_from_wire(*value);
  if (q.ok()) {
    auto back = questions_from_wire(questions_to_wire(*q));
    if (!back.ok() || *back != *q) std::abort();
  }
  return 0;
}
