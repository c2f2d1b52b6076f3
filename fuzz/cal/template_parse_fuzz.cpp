// Arbitrary text through the template parsers: no crash, no unbounded
// recursion, and a parse is a pure function of its text (the same text
// parses to the same tree or the same error twice).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cal/templates/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = ombry_cal::templates::parse_template(text);
  auto any = ombry_cal::templates::parse_template_any(text);
  auto again = ombry_cal::templates::parse_template_any(text);
  if (any.ok() != again.ok()) std::abort();
  if (any.ok()) {
    if (any.value().sectioned() != again.value().sectioned()) std::abort();
    if (!any.value().sectioned() && any.value().nodes != again.value().nodes) std::abort();
    if (!any.value().sectioned() && (!plain.ok() || plain.value().nodes != any.value().nodes))
      std::abort();
  } else if (any.error().text() != again.error().text()) {
    std::abort();
  }
  (void)ombry_cal::templates::split_filter_args(text);
  return 0;
}
