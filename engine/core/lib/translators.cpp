#include "engine/core/lib/translators.h"

namespace qorda_core {

const translate::StatementTranslators& statement_translators() {
  static const translate::StatementTranslators table{};
  return table;
}

}  // namespace qorda_core
