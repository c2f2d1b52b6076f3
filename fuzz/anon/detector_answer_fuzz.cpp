// Arbitrary bytes as a detector command's probe and detect answers: each
// reads or fails with its coded message, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/anon/command.h"

namespace anon = ombry_core::anon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto probe = anon::read_probe_answer(text, "detector");
  if (probe) {
    if (probe->second != "ner" && probe->second != "llm") std::abort();
  } else if (!probe.error().message().starts_with(
                 "VAL-E001: validation error: anonymizer probe ")) {
    std::abort();
  }
  auto found = anon::read_detect_answer(text, "fake");
  if (found) {
    for (const auto& d : *found) {
      if (d.detector.empty()) std::abort();
    }
  } else if (!found.error().message().starts_with("VAL-E001: validation error: anonymizer fake ")) {
    std::abort();
  }
  return 0;
}
