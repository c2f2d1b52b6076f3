// Arbitrary bytes as a streamed reply body, fed through the three stream
// accumulators: each gives a response or a classified error, never a crash,
// and on_text sees only what the accumulator was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "llm/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::size_t seen = 0;
  ombry_llm::OnText sink = [&](std::string_view t) { seen += t.size(); };
  {
    ombry_llm::TextLineReader lines(body);
    (void)ombry_llm::openai_accumulate(lines, sink);
  }
  {
    ombry_llm::TextLineReader lines(body);
    (void)ombry_llm::anthropic_accumulate(lines, sink);
  }
  {
    ombry_llm::TextLineReader lines(body);
    (void)ombry_llm::ollama_accumulate(lines, sink);
  }
  // Each accumulator passes on at most the bytes of the body, once.
  if (seen > 3 * size) std::abort();
  return 0;
}
