// The CREATE TRIGGER text of a catalogue trigger, printed from its syntax
// tree: what the schema-change instructions store after they changed a
// trigger's tree, so the text reads back as the tree they hold.
#pragma once

#include <string>

namespace qorda_core::schema {
struct Trigger;
}

namespace qorda_core::vdbe {

std::string regenerate_trigger_sql(const schema::Trigger& trigger);

}  // namespace qorda_core::vdbe
