#include "engine/core/connection/translators.h"

#include "engine/core/connection/pragma_translate.h"
#include "engine/core/incremental/matview_translate.h"
#include "engine/core/translate/alter_translate.h"
#include "engine/core/translate/analyze_translate.h"
#include "engine/core/translate/attach_translate.h"
#include "engine/core/translate/ddl_translate.h"
#include "engine/core/translate/delete_translate.h"
#include "engine/core/translate/index_translate.h"
#include "engine/core/translate/insert_translate.h"
#include "engine/core/translate/sequence_translate.h"
#include "engine/core/translate/transaction_translate.h"
#include "engine/core/translate/type_translate.h"
#include "engine/core/translate/update_translate.h"

namespace qorda_core {

const translate::StatementTranslators& statement_translators() {
  static const translate::StatementTranslators table = [] {
    translate::StatementTranslators t;
    t.insert = &translate_insert;
    t.delete_ = &translate_delete;
    t.update = &translate_update;
    t.drop_table = &translate_drop_table;
    t.drop_index = &translate_drop_index;
    t.create_table = &translate_create_table;
    t.create_index = &translate_create_index;
    t.begin = &translate_tx_begin;
    t.commit = &translate_tx_commit;
    t.rollback = &translate_rollback;
    t.pragma = &translate_pragma_statement;
    t.savepoint = &translate_savepoint;
    t.release = &translate_release;
    t.attach = &translate_attach;
    t.detach = &translate_detach;
    t.reindex = &translate_reindex;
    t.optimize = &translate_optimize_index;
    t.create_virtual_table = &translate_create_virtual_table;
    t.alter_table = &translate_alter_table;
    t.analyze = &translate_analyze;
    t.create_sequence = &translate_create_sequence;
    t.drop_sequence = &translate_drop_sequence;
    t.create_type = &translate_create_type;
    t.create_domain = &translate_create_domain;
    t.drop_type = &translate_drop_type;
    t.create_materialized_view = &translate_create_materialized_view;
    t.drop_materialized_view = &translate_drop_materialized_view;
    t.maintain_materialized_views = &maintain_materialized_views;
    return t;
  }();
  return table;
}

}  // namespace qorda_core
