// A store over a simulated disk with a logical log, and the helpers the
// store tests share: rows, schema rows and driving commits to their end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/io/sim.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/log/durable_storage.h"
#include "engine/core/mvcc/tests/log_test_support.h"
#include "engine/core/types/record.h"

namespace qorda_core::mvcc::testing {

inline std::vector<std::uint8_t> record_of(std::vector<types::Value> values) {
  auto rec = types::ImmutableRecord::from_values(std::span<const types::Value>(values)).value();
  auto bytes = rec.get_payload();
  return {bytes.begin(), bytes.end()};
}

// A schema-table row: type, name, tbl_name, rootpage, sql.
inline std::vector<std::uint8_t> schema_record(const std::string& type, const std::string& name,
                                               std::int64_t root) {
  return record_of({types::Value::text(type), types::Value::text(name), types::Value::text(name),
                    types::Value::integer(root),
                    types::Value::text("CREATE " + type + " " + name + "(x)")});
}

struct LoggedStore {
  std::shared_ptr<io::SimIO> io;
  std::shared_ptr<Storage> storage;
  std::unique_ptr<MvStore> store = std::make_unique<MvStore>();

  explicit LoggedStore(std::shared_ptr<io::SimIO> sim = testing::sim()) : io(std::move(sim)) {
    storage = std::make_shared<Storage>(open_log(*io), io);
    store->storage = storage;
  }

  void put(std::uint64_t tx, std::int64_t k, std::int64_t v, MVTableId t = -2) {
    const auto rec = record_of({types::Value::integer(v)});
    auto r =
        store->insert_to_table_or_index(tx, Row::table_row(RowID{t, RowKey(k)}, rec, 1), false);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  void del(std::uint64_t tx, std::int64_t k, MVTableId t = -2) {
    auto r = store->delete_from_table_or_index(tx, RowID{t, RowKey(k)}, false);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  // The value a transaction reads, or -1 when it sees no row.
  std::int64_t get(std::uint64_t tx, std::int64_t k, MVTableId t = -2) {
    auto r = store->read_from_table_or_index(tx, RowID{t, RowKey(k)}, false).value();
    if (!r) return -1;
    return types::immutable_record::value(r->payload(), 0).value().as_integer().value();
  }
  // Steps the commit to its end, waiting for every completion; the number
  // of yields and of real waits.
  struct Outcome {
    VResult<void> result;
    int yields = 0;
    int waits = 0;
    std::uint64_t end_ts = 0;
  };
  Outcome commit(std::uint64_t tx, std::uint8_t sync = SYNC_FULL) {
    Outcome o;
    auto m = store->commit_tx(tx, sync);
    for (;;) {
      auto s = m->step();
      if (!s.ok()) {
        o.result = ombry::err(s.error());
        return o;
      }
      if (s.value().is_done()) break;
      if (s.value().io().single.finished()) {
        ++o.yields;
      } else {
        ++o.waits;
      }
      auto w = s.value().io().wait(*io);
      if (!w.ok()) {
        o.result = ombry::err(w.error());
        return o;
      }
    }
    o.end_ts = m->end_ts();
    return o;
  }
};

}  // namespace qorda_core::mvcc::testing
