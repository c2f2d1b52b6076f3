// The vocabulary of template variable names: the one lexical gate for every
// name a template writes (variables, if and inverted-section fields, plain
// section names). A refused name is CAL-E042, with a did-you-mean hint when
// a plain name is close. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "cal/errors.h"

namespace ombry_cal::templates {

std::optional<CalError> validate_variable_name(std::string_view name);
// One of the 78 grain field names a template reads directly.
bool is_grain_field_name(std::string_view name);

}  // namespace ombry_cal::templates
