// Edge conditions: a dotted path compared with one JSON scalar ("==", "!="),
// tested for presence ("<path> exists") or for truthiness ("<path>",
// "!<path>"). Parsed once when the plan graph is built; evaluation is pure
// and never fails, so replay gets the same answer every time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace ombry_run::cond {

using ombry_core::Json;

enum class CmpOp { Eq, Ne };

using Path = std::vector<std::string>;

struct Cond {
  enum class Kind { Compare, Exists, Truthy };
  Kind kind = Kind::Truthy;
  Path path;
  CmpOp op = CmpOp::Eq;  // Compare only
  Json literal;          // Compare only: null, boolean, number or string
  bool negated = false;  // Truthy only

  bool operator==(const Cond& other) const;
};

// The condition, or the message that becomes the reason of RUN-E005.
ombry::Result<Cond, std::string> parse(std::string_view text);
ombry::Result<Path, std::string> parse_path(std::string_view text);
bool eval(const Cond& cond, const Json& document);

}  // namespace ombry_run::cond
