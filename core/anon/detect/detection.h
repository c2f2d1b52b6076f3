// One detected span of a text: byte offsets into the scanned (NFC) text,
// end exclusive, on character boundaries; the category under which the
// policy picks an action; the detector's confidence and name.
#pragma once

#include <cstddef>
#include <string>

namespace ombry_core::anon {

struct Detection {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string category;
  float confidence = 1.0F;
  std::string detector;

  friend bool operator==(const Detection&, const Detection&) = default;
};

}  // namespace ombry_core::anon
