#include "engine/core/connection/pragma_catalogue.h"

#include <array>

namespace qorda_core {

namespace {

using qorda_parser::ast::PragmaName;
using C = std::string_view;

constexpr C kApplicationId[] = {"application_id"};
constexpr C kAutoVacuum[] = {"auto_vacuum"};
constexpr C kBusyTimeout[] = {"busy_timeout"};
constexpr C kCacheSize[] = {"cache_size"};
constexpr C kCacheSpill[] = {"cache_spill"};
constexpr C kCipher[] = {"cipher"};
constexpr C kDataSyncRetry[] = {"data_sync_retry"};
constexpr C kDatabaseList[] = {"seq", "name", "file"};
constexpr C kEncoding[] = {"encoding"};
constexpr C kFreelistCount[] = {"freelist_count"};
constexpr C kForeignKeys[] = {"foreign_keys"};
constexpr C kForeignKeyList[] = {"id", "seq",       "table",     "from",
                                 "to", "on_update", "on_delete", "match"};
constexpr C kFunctionList[] = {"name", "builtin", "type", "enc", "narg", "flags"};
constexpr C kIgnoreCheck[] = {"ignore_check_constraints"};
constexpr C kMessage[] = {"message"};
constexpr C kJournalMode[] = {"journal_mode"};
constexpr C kLockingMode[] = {"locking_mode"};
constexpr C kHexkey[] = {"hexkey"};
constexpr C kMaxPageCount[] = {"max_page_count"};
constexpr C kModuleList[] = {"module_list"};
constexpr C kPageCount[] = {"page_count"};
constexpr C kPageSize[] = {"page_size"};
constexpr C kQueryOnly[] = {"query_only"};
constexpr C kSchemaVersion[] = {"schema_version"};
constexpr C kRequireWhere[] = {"require_where"};
constexpr C kSynchronous[] = {"synchronous"};
constexpr C kTempStore[] = {"temp_store"};
constexpr C kIndexInfo[] = {"seqno", "cid", "name"};
constexpr C kIndexXinfo[] = {"seqno", "cid", "name", "desc", "coll", "key"};
constexpr C kIndexList[] = {"seq", "name", "unique", "origin", "partial"};
constexpr C kTableList[] = {"schema", "name", "type", "ncol", "wr", "strict"};
constexpr C kTableInfo[] = {"cid", "name", "type", "notnull", "dflt_value", "pk"};
constexpr C kTableXinfo[] = {"cid", "name", "type", "notnull", "dflt_value", "pk", "hidden"};
constexpr C kCapture[] = {"mode", "table", "version"};
constexpr C kUserVersion[] = {"user_version"};
constexpr C kWalCheckpoint[] = {"busy", "log", "checkpointed"};
constexpr C kMvccCheckpoint[] = {"mvcc_checkpoint_threshold"};
constexpr C kMvccGc[] = {"mvcc_gc_threshold"};
constexpr C kListTypes[] = {"type", "parent", "encode", "decode", "default", "operators"};
constexpr C kVdbeTrace[] = {"vdbe_trace"};
constexpr C kRecursiveTriggers[] = {"recursive_triggers"};
constexpr C kForeignKeyCheck[] = {"table", "rowid", "parent", "fkid"};
constexpr C kDeferForeignKeys[] = {"defer_foreign_keys"};

// In pragma order; a zero flag byte with no columns marks "no entry".
constexpr std::array<PragmaEntry, 50> kEntries{{
    {0x14, kApplicationId},
    {0x14, kAutoVacuum},
    {0x14, kBusyTimeout},
    {0x95, kCacheSize},
    {0x14, kCacheSpill},
    {0x94, kCipher},
    {0x14, kDataSyncRetry},
    {0x10, kDatabaseList},
    {0x14, kEncoding},
    {0x10, kFreelistCount},
    {0x14, kForeignKeys},
    {0x61, kForeignKeyList},
    {0x00, {}},
    {0x10, kFunctionList},
    {0x14, kIgnoreCheck},
    {0x19, kMessage},
    {0x91, kJournalMode},
    {0x10, kLockingMode},
    {0x19, kMessage},
    {0x94, kHexkey},
    {0x00, {}},
    {0x95, kMaxPageCount},
    {0x91, kModuleList},
    {0x91, kPageCount},
    {0x94, kPageSize},
    {0x14, kQueryOnly},
    {0x14, kSchemaVersion},
    {0x00, {}},
    {0x14, kRequireWhere},
    {0x14, kRequireWhere},
    {0x14, kSynchronous},
    {0x14, kTempStore},
    {0x61, kIndexInfo},
    {0x61, kIndexXinfo},
    {0x61, kIndexList},
    {0x31, kTableList},
    {0x61, kTableInfo},
    {0x61, kTableXinfo},
    {0x91, kCapture},
    {0x91, kCapture},
    {0x14, kUserVersion},
    {0x01, kWalCheckpoint},
    {0x14, kMvccCheckpoint},
    {0x14, kMvccGc},
    {0x10, kListTypes},
    {0x00, {}},
    {0x14, kVdbeTrace},
    {0x14, kRecursiveTriggers},
    {0x61, kForeignKeyCheck},
    {0x14, kDeferForeignKeys},
}};

}  // namespace

std::optional<PragmaEntry> pragma_for(PragmaName name) {
  const auto i = static_cast<std::size_t>(name);
  if (i >= kEntries.size() || kEntries[i].columns.empty()) return std::nullopt;
  return kEntries[i];
}

std::vector<PragmaTableFunction> pragma_table_functions() {
  std::vector<PragmaTableFunction> out;
  for (PragmaName name : qorda_parser::ast::all_pragma_names()) {
    const auto entry = pragma_for(name);
    if (!entry || !(entry->flags & (kPragmaResult0 | kPragmaResult1))) continue;
    PragmaTableFunction f;
    f.name = qorda_parser::ast::pragma_name_text(name);
    f.visible_columns = entry->columns.size();
    f.has_arg = (entry->flags & kPragmaResult1) != 0;
    const bool schema = (entry->flags & (kPragmaSchemaReq | kPragmaSchemaOpt)) != 0;
    f.hidden_columns = (f.has_arg ? 1 : 0) + (schema ? 1 : 0);
    f.declaration = "CREATE TABLE x(";
    for (std::size_t i = 0; i < entry->columns.size(); ++i) {
      if (i) f.declaration += ", ";
      f.declaration += "\"" + std::string(entry->columns[i]) + "\"";
    }
    if (f.has_arg) f.declaration += ", arg HIDDEN";
    if (schema) f.declaration += ", schema HIDDEN";
    f.declaration += ")";
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qorda_core
