// Failure paths that cannot be reached on demand: tests arm them here.
#pragma once

namespace qorda_core::schema {

// Makes the next private catalogue copy on this thread (Schema::try_make_mut)
// fail as if memory had run out.
void fail_next_schema_copy_for_testing();

}  // namespace qorda_core::schema
