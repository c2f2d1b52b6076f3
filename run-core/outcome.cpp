#include "run-core/outcome.h"

#include <array>
#include <string_view>
#include <vector>

#include "core/unicode.h"
#include "run-core/json_read.h"

namespace ombry_run {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"Completed", "Stalled", "Failed", "Canceled",
                                                    "BudgetExhausted"};
constexpr std::string_view kExpected =
    "one of `Completed`, `Stalled`, `Failed`, `Canceled`, `BudgetExhausted`";

// Field names of each variant, in declaration order.
std::vector<std::string_view> field_names(RunOutcome::Kind kind) {
  switch (kind) {
    case RunOutcome::Kind::Stalled:
      return {"node"};
    case RunOutcome::Kind::Failed:
      return {"node", "detail"};
    case RunOutcome::Kind::Canceled:
      return {"by", "reason"};
    case RunOutcome::Kind::BudgetExhausted:
      return {"axis"};
    case RunOutcome::Kind::Completed:
      break;
  }
  return {};
}

// Reads the fields of a variant from an object by name or an array in order.
ombry::Result<std::vector<const Json*>, std::string> variant_fields(
    const Json& body, const std::vector<std::string_view>& names, std::string_view variant) {
  std::vector<const Json*> found(names.size(), nullptr);
  if (body.is_array()) {
    if (body.size() != names.size())
      return ombry::err("invalid length " + std::to_string(body.size()) +
                        ", expected struct variant " + std::string(variant) + " with " +
                        std::to_string(names.size()) +
                        (names.size() == 1 ? " element" : " elements"));
    for (std::size_t i = 0; i < names.size(); ++i) found[i] = &body[i];
    return found;
  }
  if (!body.is_object())
    return ombry::err(invalid_type(body, "struct variant " + std::string(variant)));
  // A JSON object here holds one member per key, so a key given twice in
  // the text was already refused or collapsed by the parser.
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = body.find(names[i]);
    if (it == body.end()) return ombry::err(missing_field(names[i]));
    found[i] = &*it;
  }
  return found;
}

}  // namespace

Json RunOutcome::to_json() const {
  if (kind == Kind::Completed) return Json("Completed");
  Json fields = Json::object();
  switch (kind) {
    case Kind::Stalled:
      fields["node"] = first;
      break;
    case Kind::Failed:
      fields["node"] = first;
      fields["detail"] = second;
      break;
    case Kind::Canceled:
      fields["by"] = first;
      fields["reason"] = second;
      break;
    case Kind::BudgetExhausted:
      fields["axis"] = budget_axis_to_json(axis);
      break;
    case Kind::Completed:
      break;
  }
  Json out = Json::object();
  out[std::string(kNames[static_cast<std::size_t>(kind)])] = std::move(fields);
  return out;
}

ombry::Result<RunOutcome, std::string> RunOutcome::from_json(const Json& value) {
  const std::string* name = nullptr;
  const Json* body = nullptr;
  if (value.is_string()) {
    name = value.get_ptr<const std::string*>();
  } else if (value.is_object()) {
    if (value.size() != 1)
      return ombry::err("invalid value: " + ombry_core::describe_json(value) +
                        ", expected map with a single key");
    name = &value.begin().key();
    body = &value.begin().value();
  } else {
    return ombry::err(invalid_type(value, "string or map"));
  }
  std::size_t index = kNames.size();
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == *name) index = i;
  }
  if (index == kNames.size())
    return ombry::err("unknown variant `" + *name + "`, expected " + std::string(kExpected));
  RunOutcome out;
  out.kind = static_cast<Kind>(index);
  if (out.kind == Kind::Completed) {
    if (body != nullptr && !body->is_null()) return ombry::err(invalid_type(*body, "unit variant"));
    return out;
  }
  if (body == nullptr)
    return ombry::err(std::string("invalid type: unit variant, expected struct variant"));
  auto fields = TRY(variant_fields(*body, field_names(out.kind), *name));
  if (out.kind == Kind::BudgetExhausted) {
    out.axis = TRY(budget_axis_from_json(*fields[0]));
    return out;
  }
  out.first = TRY(read_string(*fields[0]));
  if (fields.size() > 1) out.second = TRY(read_string(*fields[1]));
  return out;
}

std::string RunOutcome::display() const {
  auto quoted = [](const std::string& text) { return ombry_core::unicode::quoted(text); };
  switch (kind) {
    case Kind::Completed:
      return "Completed";
    case Kind::Stalled:
      return "Stalled { node: " + quoted(first) + " }";
    case Kind::Failed:
      return "Failed { node: " + quoted(first) + ", detail: " + quoted(second) + " }";
    case Kind::Canceled:
      return "Canceled { by: " + quoted(first) + ", reason: " + quoted(second) + " }";
    case Kind::BudgetExhausted:
      return "BudgetExhausted { axis: " + std::string(budget_axis_name(axis)) + " }";
  }
  return {};
}

}  // namespace ombry_run
