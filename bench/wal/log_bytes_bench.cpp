// Log bytes per committed page, ours beside the stock library, for one large
// transaction (rows with overflow pages, far more pages than the cache
// holds) and for many small ones. Both sides insert the same rows with the
// same record bytes through a B-tree (ours: the cursor over the real pager),
// with the same page size and cache, and never checkpoint. Each log is then
// read frame by frame: a committed page is a distinct page of one commit;
// every other frame is a page spilled while its transaction ran, counted
// apart when it repeats the page's previous spill byte for byte (spilled
// again without a change). Our commit writes every dirty page again,
// spilled ones included; "commit,same" counts those unchanged since their
// spill, the cost of that rule. A page spilled a second time goes back into
// its own frame, and the commit's frames then start at the committed end,
// over the spilled ones: such a log holds no spilled frame any more.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/support/engine_db.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/types/record.h"

namespace {

using namespace qorda_core;
using namespace qorda_core::storage;
using namespace qorda_core::storage::btree;
using ombry::bench::OurDb;
using ombry::bench::StockDb;
using types::ImmutableRecord;
using types::SeekKey;
using types::SeekOp;
using types::ValueRef;

constexpr std::size_t kCachePages = 2000;
constexpr std::uint32_t kPageSize = 4096;

struct Workload {
  const char* name;
  std::int64_t transactions;
  std::int64_t rows_per_tx;
  std::size_t blob_bytes;
};

std::vector<std::uint8_t> blob_for(std::int64_t id, std::size_t n) {
  std::vector<std::uint8_t> b(n);
  std::uint64_t x = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull + 1;
  for (auto& byte : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  return b;
}

struct LogFigures {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t committed_pages = 0;
  // Frames before a transaction's commit batch (pages spilled while it ran),
  // and of those the ones that repeat the page's previous spill frame byte
  // for byte (spilled again without a change) or not.
  std::uint64_t spilled = 0;
  std::uint64_t respilled_same = 0;
  std::uint64_t respilled_changed = 0;
  // Frames of the commit batch whose page was spilled and not changed since.
  std::uint64_t committed_unchanged_since_spill = 0;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Reads a log of one generation. The pages a transaction commits are its
// distinct pages; our commit writes every one of them as its last batch of
// frames, so the frames of a transaction before that batch are its spills.
LogFigures read_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> wal{std::istreambuf_iterator<char>(in), {}};
  LogFigures f;
  f.bytes = wal.size();
  const std::size_t frame = kPageSize + 24;
  std::vector<const std::uint8_t*> group;
  auto close_group = [&] {
    std::set<std::uint32_t> distinct;
    for (const auto* h : group) distinct.insert(be32(h));
    const std::size_t spills = group.size() - distinct.size();
    f.committed_pages += distinct.size();
    f.spilled += spills;
    std::map<std::uint32_t, const std::uint8_t*> last_spill;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const std::uint32_t page = be32(group[i]);
      const std::uint8_t* image = group[i] + 24;
      auto it = last_spill.find(page);
      const bool same = it != last_spill.end() && std::memcmp(it->second, image, kPageSize) == 0;
      if (i < spills) {
        if (it != last_spill.end()) ++(same ? f.respilled_same : f.respilled_changed);
        last_spill[page] = image;
      } else if (same) {
        ++f.committed_unchanged_since_spill;
      }
    }
    group.clear();
  };
  for (std::size_t off = 32; off + frame <= wal.size(); off += frame) {
    const std::uint8_t* h = wal.data() + off;
    ++f.frames;
    group.push_back(h);
    if (be32(h + 4) != 0) close_group();
  }
  return f;
}

std::string path_of(const std::string& name) {
  return (ombry::bench::bench_dir("log_bytes_bench") / name).string();
}

LogFigures run_ours(const Workload& w) {
  const std::string path = path_of(std::string("ours_") + w.name + ".db");
  {
    OurDb db(path, kCachePages);
    db.begin_write();
    const std::uint32_t root = db.create_table();
    db.commit();
    std::int64_t id = 0;
    for (std::int64_t t = 0; t < w.transactions; ++t) {
      db.begin_write();
      auto cursor = BTreeCursor::create(db.port, root).value();
      for (std::int64_t r = 0; r < w.rows_per_tx; ++r, ++id) {
        const auto b = blob_for(id, w.blob_bytes);
        ImmutableRecord rec =
            ImmutableRecord::from_values({ValueRef::integer(id), ValueRef::blob(b)}).value();
        db.run([&] { return cursor->seek_end(); });
        db.run([&] { return cursor->insert(BTreeKey::table_rowid(id, &rec)); });
      }
      cursor.reset();
      db.commit();
    }
  }
  return read_log(path + "-wal");
}

LogFigures run_stock(const Workload& w) {
  const std::string path = path_of(std::string("stock_") + w.name + ".db");
  StockDb db(path, kCachePages);
  db.exec("CREATE TABLE t(a INTEGER, b BLOB);");
  sqlite3_stmt* ins = db.prepare("INSERT INTO t(rowid, a, b) VALUES (?, ?, ?)");
  std::int64_t id = 0;
  for (std::int64_t t = 0; t < w.transactions; ++t) {
    db.exec("BEGIN");
    for (std::int64_t r = 0; r < w.rows_per_tx; ++r, ++id) {
      const auto b = blob_for(id, w.blob_bytes);
      sqlite3_bind_int64(ins, 1, id);
      sqlite3_bind_int64(ins, 2, id);
      sqlite3_bind_blob(ins, 3, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) OurDb::fail(sqlite3_errmsg(db.db));
      sqlite3_reset(ins);
    }
    db.exec("COMMIT");
  }
  sqlite3_finalize(ins);
  // Read while the connection is open: closing it checkpoints the log.
  return read_log(path + "-wal");
}

void print(const char* side, const Workload& w, const LogFigures& f) {
  const double per_page =
      f.committed_pages ? static_cast<double>(f.bytes) / static_cast<double>(f.committed_pages)
                        : 0.0;
  std::printf("%-6s %-6s %8.1f %8llu %9llu %8.0f %8llu %9llu %9llu %10llu\n", side, w.name,
              static_cast<double>(f.bytes) / 1e6, static_cast<unsigned long long>(f.frames),
              static_cast<unsigned long long>(f.committed_pages), per_page,
              static_cast<unsigned long long>(f.spilled),
              static_cast<unsigned long long>(f.respilled_changed),
              static_cast<unsigned long long>(f.respilled_same),
              static_cast<unsigned long long>(f.committed_unchanged_since_spill));
}

}  // namespace

int main() {
  // One transaction of 3,428 rows of about 9.6 KB (some 33 MB of pages), and
  // 2,000 transactions of one small row each.
  const Workload workloads[] = {{"large", 1, 3428, 9600}, {"small", 2000, 1, 200}};
  std::printf("%-6s %-6s %8s %8s %9s %8s %8s %9s %9s %10s\n", "side", "txs", "log MB", "frames",
              "committed", "B/page", "spilled", "again,chg", "again,same", "commit,same");
  for (const Workload& w : workloads) {
    const LogFigures ours = run_ours(w);
    const LogFigures stock = run_stock(w);
    print("ours", w, ours);
    print("stock", w, stock);
    const double ratio =
        stock.bytes ? static_cast<double>(ours.bytes) / static_cast<double>(stock.bytes) : 0.0;
    std::printf("%-15s log bytes ours / stock: %.2f\n", w.name, ratio);
  }
  std::error_code ec;
  std::filesystem::remove_all(ombry::bench::bench_dir("log_bytes_bench"), ec);
  return 0;
}
