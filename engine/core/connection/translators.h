// The translators of the statements that live beside the connection:
// INSERT, CREATE TABLE, CREATE INDEX, BEGIN, COMMIT and ROLLBACK; handed to
// the compiler's dispatch with every statement compiled here.
#pragma once

#include "engine/core/translate/translate.h"

namespace qorda_core {

const translate::StatementTranslators& statement_translators();

}  // namespace qorda_core
