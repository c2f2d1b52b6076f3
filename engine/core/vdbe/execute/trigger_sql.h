// The CREATE TRIGGER text of a catalogue trigger, printed from its syntax
// tree: what the schema-change instructions store after they changed a
// trigger's tree, so the text reads back as the tree they hold.
#pragma once

#include <memory>
#include <string>

#include "engine/core/error/error.h"

namespace qorda_core::schema {
struct Trigger;
}

namespace qorda_core::vdbe {

std::string regenerate_trigger_sql(const schema::Trigger& trigger);

// The trigger after column `old_name` of table `table_key` (folded) became
// `new_name`: its tree and its text printed again; none when nothing
// changes. Fails with "error in trigger {} after rename: no such column:
// {}" when a reference to the old column is left that the rewrite cannot
// reach. The catalogue's and the stored copies of a trigger are made by it
// alike.
VResult<std::shared_ptr<const schema::Trigger>> trigger_after_column_rename(
    const schema::Trigger& trigger, const std::string& table_key, const std::string& old_name,
    const std::string& new_name);

}  // namespace qorda_core::vdbe
