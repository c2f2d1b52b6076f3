// The fields of a built grain as one JSON object, for the builder's tests:
// every field of the kind under its own name, absent optionals left out,
// enumerations as their texts and the common part under "common".
#pragma once

#include "cal/json_build/json_build.h"

namespace ombry_cal::json_build::testing {

Json grain_view(const BuiltGrain& grain);

}  // namespace ombry_cal::json_build::testing
