#include "engine/core/connection/step_result.h"

namespace qorda_core {

std::string_view step_result_name(StepResult r) {
  switch (r) {
    case StepResult::Done:
      return "Done";
    case StepResult::IO:
      return "IO";
    case StepResult::Row:
      return "Row";
    case StepResult::Interrupt:
      return "Interrupt";
    case StepResult::Busy:
      return "Busy";
  }
  return "Done";
}

}  // namespace qorda_core
