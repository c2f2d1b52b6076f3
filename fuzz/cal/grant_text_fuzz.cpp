// Grant texts as a memory may hold them, and GRANT's own argument checks:
// no crash; a text that reads as a grant writes a text that reads back to
// the same grant; arguments GRANT accepts, without commas inside a
// namespace, give a grant text that reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cal/ombry_facade/ombry_facade.h"

namespace {

std::vector<std::string> pieces(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t next = text.find(sep, at);
    if (next == std::string_view::npos) next = text.size();
    out.emplace_back(text.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ombry_core::authz::Grant;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto g = Grant::from_object_string(text); g.ok()) {
    std::string written = g->to_object_string();
    auto again = Grant::from_object_string(written);
    if (!again.ok() || again->to_object_string() != written) std::abort();
  }
  // "principal\nverb;verb\nns;ns"
  std::vector<std::string> lines = pieces(text, '\n');
  if (lines.size() != 3) return 0;
  std::vector<std::string> verbs = pieces(lines[1], ';');
  std::vector<std::string> namespaces =
      lines[2].empty() ? std::vector<std::string>{} : pieces(lines[2], ';');
  auto parts = ombry_cal::ombry_facade::parse_grant_parts(lines[0], verbs, namespaces);
  if (!parts.ok()) return 0;
  for (const auto& ns : parts->namespaces)
    if (ns.find(',') != std::string::npos) return 0;
  if (!Grant::from_object_string(parts->to_object_string()).ok()) std::abort();
  return 0;
}
