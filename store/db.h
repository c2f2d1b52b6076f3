// Db: the store's one road to a database. The store speaks the embedded
// engine's SQL dialect, with numbered placeholders ?1, ?2, ..., to one Db
// that the store handle owns exclusively from open to drop. Operations 1 to
// 7 are required; 8 to 25 are capability hooks whose defaults mean "the
// back-end does not do this, the store does it itself".
//
// Threads: one caller at a time (the handle's owner holds it under a lock
// for each store operation); an implementation locks nothing of its own but
// may be called from different threads at different times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/error.h"
#include "engine/sdk/client/error.h"

namespace ombry_store {

using ombry_core::ErrorKind;
using ombry_core::Hash;
using ombry_core::OmbryError;

template <class T>
using StoreResult = ombry::Result<T, OmbryError>;

// A parameter or cell: Null, Integer, Real, Text or Blob (tags 0 to 4).
using Value = qorda_sdk::client::Value;
// Element k binds placeholder ?(k+1).
using Params = std::vector<Value>;

// One result row, one cell per result column in select-list order. A cell
// is read as a kind only when it holds that kind; otherwise it is absent
// (no conversion: a Text cell is no Blob).
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> cells) : cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  const Value* cell(std::size_t i) const { return i < cells_.size() ? &cells_[i] : nullptr; }
  std::optional<std::int64_t> integer(std::size_t i) const;
  std::optional<double> real(std::size_t i) const;
  // Borrowed views, valid while the row lives.
  const std::string* text_ref(std::size_t i) const;
  const std::vector<std::uint8_t>* blob_ref(std::size_t i) const;
  std::optional<std::string> text(std::size_t i) const;
  std::optional<std::vector<std::uint8_t>> blob(std::size_t i) const;

 private:
  friend class ZaredAv;  // refills one row in place while it streams
  std::vector<Value> cells_;
};

using Rows = std::vector<Row>;
// Sees each row of a streamed read; the row is valid during the call only.
using RowFn = std::function<void(const Row&)>;

// First values of the blocks a back-end reserved in reserve_write.
struct WriteReservation {
  std::int64_t seq = 0;
  std::int64_t op_seq = 0;
  std::int64_t hlc = 0;
};

class Db {
 public:
  virtual ~Db() = default;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // 1-7. `execute` answers the changed-row count. The *_hot forms take a
  // literal text of the program (it must outlive the Db) and may keep its
  // prepared statement; their results equal the plain forms'.
  virtual StoreResult<std::uint64_t> execute(std::string_view sql, Params params) = 0;
  virtual StoreResult<Rows> query(std::string_view sql, Params params) = 0;
  virtual StoreResult<std::uint64_t> execute_hot(std::string_view sql, Params params) = 0;
  virtual StoreResult<Rows> query_hot(std::string_view sql, Params params) = 0;
  virtual StoreResult<void> begin() = 0;
  virtual StoreResult<void> commit() = 0;
  virtual StoreResult<void> rollback() = 0;
  // Whether a transaction is open on the connection (for the bracket's
  // sound rollback after a failed commit).
  virtual bool in_transaction() const = 0;
  // query_hot's rows handed to `each` one at a time, in order, instead of
  // collected: a long posting list costs no row copies. On an error the
  // rows seen so far have been handed over.
  virtual StoreResult<void> scan_hot(std::string_view sql, Params params, const RowFn& each);

  // 8-25, defaults of a back-end that leaves the work to the store.
  virtual bool prefers_batched_reads() const { return false; }
  virtual StoreResult<void> ensure_embeddings(std::uint32_t dim);
  virtual StoreResult<std::string> ensure_ann_index(std::uint32_t m, std::uint32_t ef_construction,
                                                    std::uint32_t ef_search);
  virtual StoreResult<void> drop_ann_index() { return {}; }
  virtual StoreResult<void> set_ann_ef_search(std::uint32_t ef_search);
  virtual std::optional<std::uint64_t> ann_ef_search() const { return std::nullopt; }
  virtual StoreResult<void> set_exact_vector_scan(bool on);
  virtual std::optional<std::string> ann_index_name() const { return std::nullopt; }
  virtual StoreResult<std::optional<WriteReservation>> reserve_write(std::int64_t seq_count,
                                                                     std::int64_t op_count,
                                                                     std::int64_t clock_count,
                                                                     std::int64_t clock_now,
                                                                     std::int64_t clock_floor);
  virtual StoreResult<std::optional<std::int64_t>> intern_term(std::string_view term);
  virtual StoreResult<std::optional<std::int64_t>> lookup_term(std::string_view term);
  virtual StoreResult<std::optional<std::string>> lookup_term_str(std::int64_t id);
  virtual StoreResult<std::uint64_t> scrub_term(std::int64_t id, std::string_view replacement);
  // scrub_term for many ids at once, each given its tombstone U+0001
  // "erased:" and the decimal id; the ids it changed, ascending. The
  // default reads each referencing column once for all the ids instead of
  // once per id (no index leads with a triple's s, p or o), so it relies
  // on no other writer between its reads and its updates: it belongs
  // inside the caller's transaction on a single-writer back-end.
  virtual StoreResult<std::vector<std::int64_t>> scrub_terms(std::vector<std::int64_t> ids);
  virtual StoreResult<std::optional<std::pair<std::int64_t, std::int64_t>>> collection_stats();
  virtual std::string_view for_update() const { return {}; }
  virtual StoreResult<std::optional<std::vector<std::pair<std::string, std::int64_t>>>>
  terms_with_prefix(std::string_view prefix);
  virtual bool seeds_state_at_open() const { return true; }
  virtual bool drops_legacy_fts_at_open() const { return true; }
};

// Runs `body(db)` as one transaction: begin (its error runs nothing); on a
// body error, rollback (its own error dropped) and the body's error; else
// commit. A failed commit that leaves the transaction open is rolled back
// before its error is returned, so the connection never stays inside a
// half-finished transaction.
template <class F>
auto with_txn(Db& db, F&& body) -> decltype(body(db)) {
  if (auto b = db.begin(); !b.ok()) return ombry::err(b.error());
  auto r = body(db);
  if (!r.ok()) {
    (void)db.rollback();
    return r;
  }
  if (auto c = db.commit(); !c.ok()) {
    if (db.in_transaction()) (void)db.rollback();
    return ombry::err(c.error());
  }
  return r;
}

// The engine's errors as the store's, in one place: STO-E001 "storage
// error: " + the source's text.
OmbryError db_err(const qorda_sdk::client::Error& e);
OmbryError db_err(const qorda_sdk::rsapi::QordaError& e);
// A refused BEGIN, COMMIT or ROLLBACK: the bare refusal ("cannot commit -
// no transaction is active"), without the engine kind's display prefix, as
// the store's callers match it.
OmbryError db_txn_err(const qorda_sdk::client::Error& e);
OmbryError db_err_text(std::string text);
// A JSON reader's message with the place where reading stopped.
OmbryError db_err_json(std::string_view message, std::size_t line, std::size_t column);
// "number too small to fit in target type".
OmbryError db_err_int_conversion();

// The coded refusal of a road that is not built yet (STO-E011).
OmbryError not_supported(std::string_view what);

}  // namespace ombry_store
