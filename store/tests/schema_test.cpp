// The schema texts are the file format: their count, order and bytes.
#include <gtest/gtest.h>

#include "store/schema.h"

namespace ombry_store {
namespace {

TEST(StoreSchema, ThirtyStatementsGrainsTableIs340Bytes) {
  EXPECT_EQ(schema::kDdl.size(), 30u);
  EXPECT_EQ(schema::kDdl[0], "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT)");
  EXPECT_EQ(schema::kDdl[2].size(), 340u);
  EXPECT_EQ(schema::kDdl[2].substr(0, 35), "CREATE TABLE IF NOT EXISTS grains(\n");
  EXPECT_FALSE(schema::kDdl[2].ends_with("\n"));
  EXPECT_EQ(schema::kDdl[schema::kOplogNsIndex],
            "CREATE INDEX IF NOT EXISTS idx_oplog_ns ON oplog(ns, op_seq)");
  EXPECT_EQ(schema::kDdl[29],
            "CREATE TABLE IF NOT EXISTS ns_reg(ns INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  EXPECT_EQ(schema::kMigrations[0], "ALTER TABLE oplog ADD COLUMN ns INTEGER");
}

}  // namespace
}  // namespace ombry_store
