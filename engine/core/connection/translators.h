// The table of the statement translators (those of engine/core/translate,
// the materialized-view translator and the PRAGMA translator, which needs
// the connection) that the compiler's dispatch calls; handed to it with
// every statement compiled here.
#pragma once

#include "engine/core/translate/translate.h"

namespace qorda_core {

const translate::StatementTranslators& statement_translators();

}  // namespace qorda_core
