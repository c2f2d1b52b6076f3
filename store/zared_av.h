// ZaredAv: the Db of a memory file, over the engine's native asynchronous
// client. One database and one connection per open file; every operation
// is driven to completion on the calling thread (the store's runtime,
// store/runtime.h); the recurring statement texts keep their prepared
// statements in a cache keyed by the literal text, never evicted.
//
// Owned by one store handle; one caller at a time, possibly on different
// threads at different times.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/sdk/client/connection.h"
#include "store/db.h"

namespace ombry_store {

using PageKey = std::array<std::uint8_t, 32>;

class ZaredAv final : public Db {
 public:
  // Opens (creating when absent) the engine database at `path`; with a page
  // key, with page encryption (cipher "aes256gcm").
  // STO-E010 inside an asynchronous task (store/runtime.h).
  // `read_only` opens an existing file without writing to it.
  static StoreResult<std::unique_ptr<ZaredAv>> open(const std::string& path,
                                                    const std::optional<PageKey>& key,
                                                    bool read_only = false);
  // The engine features an open requests: "encryption" first when keyed.
  static std::string features_for(bool keyed);

  StoreResult<std::uint64_t> execute(std::string_view sql, Params params) override;
  StoreResult<Rows> query(std::string_view sql, Params params) override;
  StoreResult<std::uint64_t> execute_hot(std::string_view sql, Params params) override;
  StoreResult<Rows> query_hot(std::string_view sql, Params params) override;
  StoreResult<void> scan_hot(std::string_view sql, Params params, const RowFn& each) override;
  StoreResult<void> begin() override;
  StoreResult<void> commit() override;
  StoreResult<void> rollback() override;
  bool in_transaction() const override;

  // The cached statement for a literal text, prepared on a miss; a failed
  // prepare caches nothing.
  StoreResult<qorda_sdk::client::Statement> hot(std::string_view sql);
  // How many distinct texts the cache holds.
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  ZaredAv(qorda_sdk::client::Database db, qorda_sdk::client::Connection conn)
      : db_(std::move(db)), conn_(std::move(conn)) {}

  qorda_sdk::client::Database db_;
  qorda_sdk::client::Connection conn_;
  // Keys point at the program's literal texts.
  std::unordered_map<std::string_view, qorda_sdk::client::Statement> cache_;
  // The streamed reads step the native statement themselves and read its
  // cells in place; their own cache, released before the connection.
  std::unordered_map<std::string_view, std::unique_ptr<qorda_sdk::rsapi::QordaStatement>> native_;
};

}  // namespace ombry_store
