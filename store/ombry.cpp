#include "store/ombry.h"

namespace ombry_store {

std::set<std::string> default_entity_relations() {
  return {"mg:delegates_to", "mg:owned_by",  "mg:assigned_to", "mg:depends_on", "mg:handed_off_to",
          "mg:capable_of",   "delegates_to", "reports_to",     "part_of",       "knows"};
}

Ombry::Ombry(Ombry&&) noexcept = default;
Ombry& Ombry::operator=(Ombry&&) noexcept = default;
Ombry::~Ombry() = default;

}  // namespace ombry_store
