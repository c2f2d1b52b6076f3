// Arbitrary bytes through the scanner and a counter session. Text that is
// not UTF-8 is refused; otherwise the detections are ordered, disjoint and
// on character boundaries of the NFC text, and rehydrating the anonymised
// text with the session's mapping gives that NFC text back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/anon/mapping.h"
#include "core/anon/scan.h"
#include "core/anon/session.h"
#include "core/unicode.h"

namespace anon = ombry_core::anon;

namespace {

bool boundary(std::string_view t, std::size_t pos) {
  return pos == t.size() || (static_cast<unsigned char>(t[pos]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // overlap resolution is quadratic in the detections
  std::string_view text(reinterpret_cast<const char*>(data), size);
  anon::AnonPolicy policy;
  policy.custom_terms = {"blue"};
  policy.known = {{"Ann Lee", "person"}};
  std::vector<std::string> known = {"user:Bob Ray"};
  auto scan = anon::scan_with(text, policy, known, {});
  bool utf8 = ombry_core::unicode::is_valid_utf8(text);
  if (scan.ok() != utf8) std::abort();
  if (!scan) return 0;
  std::size_t last_end = 0;
  for (const auto& d : scan->detections) {
    if (d.start < last_end || d.start >= d.end || d.end > scan->text.size()) std::abort();
    if (!boundary(scan->text, d.start) || !boundary(scan->text, d.end)) std::abort();
    last_end = d.end;
  }
  auto session = anon::SessionAnonymizer::create(policy);
  if (!session) std::abort();
  auto out = session->transform_text_with(text, known, {});
  if (!out || out->second != scan->detections.size()) std::abort();
  auto back =
      anon::rehydrate_with_template(out->first, session->value_by_token(), policy.placeholder);
  if (!back || back->text != scan->text) std::abort();
  return 0;
}
