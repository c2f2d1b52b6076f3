// Arbitrary text through strip_fence and the extraction and grounding
// readers: never a failure, the result never longer than the input, and
// stripping is idempotent on texts that carry no fence.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "llm/base.h"
#include "llm/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out = ombry_llm::strip_fence(text);
  if (out.size() > text.size()) std::abort();
  if (out.rfind("```", 0) != 0 && ombry_llm::strip_fence(out) != out) std::abort();
  auto facts = ombry_llm::parse_extract(text);
  if (facts.size() > 64) std::abort();
  for (const auto& f : facts)
    if (f.subject.empty() || f.confidence < 0 || f.confidence > 1) std::abort();
  (void)ombry_llm::parse_ground(text);
  return 0;
}
