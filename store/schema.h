// The logical format of a memory file: the thirty DDL statements every open
// runs, in order, and the two migrations that bring older files up to date.
// All are idempotent; the constant texts are the file format.
#pragma once

#include <array>
#include <string_view>

namespace ombry_store::schema {

extern const std::array<std::string_view, 30> kDdl;
// ALTER TABLE oplog ADD COLUMN ns, then the back-fill of old rows.
extern const std::array<std::string_view, 2> kMigrations;
// The one statement of kDdl that reads oplog.ns: it runs after the
// migrations, since an older oplog has no such column yet.
inline constexpr std::size_t kOplogNsIndex = 21;

}  // namespace ombry_store::schema
