// The one rule by which an engine error becomes a Python exception: always
// ValueError, whose single argument is the error's display text, code
// first. The text is formed completely before the exception is made, with
// the interpreter lock held. Each function returns null for the caller to
// return.
#pragma once

#include "python/py.h"

#include <string_view>

#include "cal/errors.h"
#include "core/error.h"
#include "store/db.h"

namespace ombry_py {

// A plain message, no code added.
PyObject* raise_message(std::string_view text);
// "VAL-E001: validation error: ..." and the other coded texts.
PyObject* raise_error(const ombry_core::OmbryError& e);
// "CAL-E014: ..." and the other query-language texts.
PyObject* raise_error(const ombry_cal::CalError& e);

// A path of the first road that is not built yet answers the store's coded
// refusal (STO-E011), never a made-up result.
using ombry_store::not_supported;

}  // namespace ombry_py

namespace ombry_py {

// The pending Python exception, taken and cleared, as the module reports
// an exception raised inside the engine: the type's qualified name, ": "
// and its str(). Runs with the interpreter lock held.
std::string take_exception_text();

}  // namespace ombry_py
