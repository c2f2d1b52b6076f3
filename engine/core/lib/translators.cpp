#include "engine/core/lib/translators.h"

#include "engine/core/lib/ddl_translate.h"
#include "engine/core/lib/index_translate.h"
#include "engine/core/lib/insert_translate.h"
#include "engine/core/lib/transaction_translate.h"

namespace qorda_core {

const translate::StatementTranslators& statement_translators() {
  static const translate::StatementTranslators table = [] {
    translate::StatementTranslators t;
    t.insert = &translate_insert;
    t.create_table = &translate_create_table;
    t.create_index = &translate_create_index;
    t.begin = &translate_tx_begin;
    t.commit = &translate_tx_commit;
    t.rollback = &translate_rollback;
    t.savepoint = &translate_savepoint;
    t.release = &translate_release;
    return t;
  }();
  return table;
}

}  // namespace qorda_core
