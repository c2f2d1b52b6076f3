// The "fts" index method driven through its interfaces over a real
// database: the attachment's WITH parameters and patterns, the storage
// table and its key index, rows reaching the full-text index and its files
// reaching the key index as 524,288-byte chunks at commit, reading them
// back through a fresh cursor (catalog scan) and a cached one, the query
// patterns' limits and columns, and the cost estimates.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/index_method/fts.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "fulltext/write.h"

namespace qorda_core {
namespace {

namespace im = index_method;

lib_test::Session fts_im_open(const std::string& path) {
  DatabaseFeatures f;
  f.index_method = true;
  f.attach = true;
  return lib_test::Session::open_with(path, f);
}

schema::IndexMethodConfiguration fts_im_config(
    const std::vector<std::string>& columns,
    const std::vector<std::pair<std::string, types::Value>>& params = {},
    const std::string& index = "docs_fts") {
  schema::IndexMethodConfiguration cfg;
  cfg.table_name = "t";
  cfg.index_name = index;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    schema::IndexColumn c;
    c.name = columns[i];
    c.pos_in_table = i;
    cfg.columns.push_back(c);
  }
  for (const auto& [k, v] : params) cfg.parameters.insert_or_assign(k, v);
  return cfg;
}

std::unique_ptr<im::FtsCursor> fts_im_cursor(const im::FtsIndexAttachment& a) {
  auto c = a.init();
  EXPECT_TRUE(c.ok());
  return std::unique_ptr<im::FtsCursor>(static_cast<im::FtsCursor*>(c.value().release()));
}

// Runs a resumable cursor operation to its end on the connection's I/O.
template <class F>
auto fts_im_block(Connection& conn, F&& op) {
  return io::block(conn.pager()->io(), std::forward<F>(op));
}

// (path, chunk_no, byte length) of every key-index entry, in key order.
std::vector<std::string> fts_im_chunks(Connection& conn, const std::string& key_index) {
  std::vector<std::string> out;
  auto schema = conn.schema(0);
  const schema::Index* idx = nullptr;
  for (const auto& [table, list] : schema->indexes()) {
    for (const auto& i : list)
      if (i->name == key_index) idx = i.get();
  }
  if (!idx) return {"no index " + key_index};
  auto info = std::make_shared<types::IndexInfo>();
  info->key_info.assign(3, types::KeyInfo{});
  info->num_cols = 3;
  auto pager = conn.pager();
  auto cursor = storage::btree::BTreeCursor::create_index(
      std::make_shared<storage::btree::PagerAdapter>(pager), idx->root_page, info);
  if (!cursor.ok()) return {cursor.error().to_string()};
  io::IO& io = pager->io();
  auto& c = *cursor.value();
  auto moved = io::block(io, [&] { return c.rewind(); });
  while (moved.ok() && c.has_record()) {
    auto rec = io::block(io, [&] { return c.record(); });
    if (!rec.ok() || !rec.value()) break;
    auto v = rec.value()->get_values();
    if (!v.ok() || v.value().size() != 3) break;
    out.push_back(std::string(v.value()[0].text_view()) + ":" + v.value()[1].display() + ":" +
                  std::to_string(v.value()[2].bytes().size()));
    moved = io::block(io, [&] { return c.next(); });
  }
  return out;
}

std::vector<std::int64_t> fts_im_rowids(im::FtsCursor& c) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto id = c.query_rowid();
    if (!id.ok() || !id.value().value()) break;
    out.push_back(*id.value().value());
    auto more = c.query_next();
    if (!more.ok() || !more.value().value()) break;
  }
  return out;
}

TEST(FtsAttachment, WithParametersAreReadInTheirOrder) {
  using types::Value;
  struct Case {
    std::vector<std::pair<std::string, Value>> params;
    const char* error;  // empty: accepted
    const char* tokenizer;
    std::vector<std::pair<std::string, float>> weights;
  } const cases[] = {
      {{}, "", "default", {}},
      {{{"tokenizer", Value::text("'\"ngram\"'")}}, "", "ngram", {}},
      {{{"tokenizer", Value::text("'Simple'")}},
       "Parse error: unsupported FTS tokenizer 'Simple'. Supported tokenizers: default, raw, "
       "simple, whitespace, ngram",
       "",
       {}},
      {{{"tokenizer", Value::integer(5)}}, "", "default", {}},
      {{{"weights", Value::text("'title=2, body = 0.5'")}},
       "",
       "default",
       {{"body", 0.5f}, {"title", 2.0f}}},
      {{{"weights", Value::text("'title=2,,body=1, '")}},
       "",
       "default",
       {{"body", 1.0f}, {"title", 2.0f}}},
      {{{"weights", Value::text("'title'")}},
       "Parse error: invalid weight format 'title'. Expected 'column=weight' (e.g., 'title=2.0')",
       "",
       {}},
      {{{"weights", Value::text("'title=0'")}},
       "Parse error: weight for column 'title' must be positive, got 0",
       "",
       {}},
      {{{"weights", Value::text("'title=-1'")}},
       "Parse error: weight for column 'title' must be positive, got -1",
       "",
       {}},
      {{{"weights", Value::text("'title=abc'")}},
       "Parse error: invalid weight value 'abc' for column 'title'. Expected a number (e.g., 2.0)",
       "",
       {}},
      {{{"weights", Value::text("'title=1=2'")}},
       "Parse error: invalid weight value '1=2' for column 'title'. Expected a number (e.g., 2.0)",
       "",
       {}},
      {{{"weights", Value::text("'title=1, title=3'")}}, "", "default", {{"title", 3.0f}}},
      {{{"weights", Value::text("''")}}, "", "default", {}},
      {{{"weights", Value::text("'head=1'")}},
       "Parse error: unknown column 'head' in weights. Valid columns: title, body",
       "",
       {}},
      // A bad tokenizer is reported before a bad weight.
      {{{"tokenizer", Value::text("'x'")}, {"weights", Value::text("'title'")}},
       "Parse error: unsupported FTS tokenizer 'x'. Supported tokenizers: default, raw, simple, "
       "whitespace, ngram",
       "",
       {}},
  };
  for (const auto& c : cases) {
    auto a = im::FtsIndexAttachment::build(fts_im_config({"title", "body"}, c.params));
    if (*c.error) {
      ASSERT_FALSE(a.ok()) << c.error;
      EXPECT_EQ(a.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a.value()->tokenizer(), c.tokenizer);
    std::vector<std::pair<std::string, float>> got(a.value()->field_weights().begin(),
                                                   a.value()->field_weights().end());
    EXPECT_EQ(got, c.weights);
  }
}

TEST(FtsAttachment, SchemaPatternsAndCursorFields) {
  auto a = im::FtsIndexAttachment::build(
      fts_im_config({"a", "b", "c"}, {{"weights", types::Value::text("'b=2'")}}));
  ASSERT_TRUE(a.ok());
  const auto& s = a.value()->schema();
  ASSERT_EQ(s.num_fields(), 4u);
  EXPECT_EQ(s.entry(0).name, "rowid");
  EXPECT_EQ(s.entry(1).name, "a");
  EXPECT_EQ(s.entry(3).name, "c");
  EXPECT_EQ(a.value()->rowid_field(), 0u);
  const auto d = a.value()->definition();
  EXPECT_EQ(d.method_name, "fts");
  EXPECT_EQ(d.index_name, "docs_fts");
  EXPECT_FALSE(d.has_backing_btree);
  EXPECT_TRUE(d.results_materialized);
  ASSERT_EQ(d.patterns->size(), 7u);
  auto cursor = fts_im_cursor(*a.value());
  EXPECT_EQ(cursor->dir_table_name(), "__qorda_internal_fts_dir_docs_fts");
  EXPECT_EQ(cursor->default_fields(), (std::vector<ombry::fulltext::Field>{1, 2, 3}));
  ASSERT_EQ(cursor->field_boosts().size(), 1u);
  EXPECT_EQ(cursor->field_boosts()[0], (std::pair<ombry::fulltext::Field, float>{2, 2.0f}));

  // Column lists the full-text schema cannot hold are refused.
  for (const auto& cols :
       std::vector<std::vector<std::string>>{{"rowid"}, {"a", "a"}, {"-a"}, {""}}) {
    EXPECT_FALSE(im::FtsIndexAttachment::build(fts_im_config(cols)).ok()) << cols[0];
  }
}

TEST(FtsCursorLife, StorageRowsQueriesAndReopen) {
  lib_test::ScratchDir dir("fts_cursor_life");
  const std::string path = (dir.path() / "f.db").string();
  auto s = fts_im_open(path);
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(title TEXT, body TEXT)"), "");
  auto a = im::FtsIndexAttachment::build(fts_im_config({"title", "body"}));
  ASSERT_TRUE(a.ok());
  Connection& conn = *s.conn;

  ASSERT_EQ(s.run("BEGIN"), "");
  {
    auto w = fts_im_cursor(*a.value());
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->create(*conn.vm_port(), 0); }).ok());
    // A second create changes nothing.
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->create(*conn.vm_port(), 0); }).ok());
    auto opened = fts_im_block(conn, [&] { return w->open_write(*conn.vm_port(), 0); });
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    // A new index: empty, its "meta.json" only pending. A second cursor
    // finds no stored copy to validate the shared directory, scans, and
    // answers no rows either.
    const std::vector<types::Value> probe = {types::Value::integer(4), types::Value::text("quick")};
    EXPECT_FALSE(w->query_start(probe).value().value());
    auto early = fts_im_cursor(*a.value());
    ASSERT_TRUE(fts_im_block(conn, [&] { return early->open_read(*conn.vm_port(), 0); }).ok());
    EXPECT_FALSE(early->query_start(probe).value().value());
    EXPECT_FALSE(early->query_rowid().value().value().has_value());
    early.reset();
    struct Row {
      const char* title;
      const char* body;
      std::int64_t rowid;
    } const rows[] = {
        {"quick fox", "the quick brown fox", 1},
        {"lazy dog", "a lazy dog sleeps", 2},
        {"quick quick", "quick", 3},
        {nullptr, "nothing here", 4},
    };
    for (const auto& r : rows) {
      std::vector<types::Value> v = {r.title ? types::Value::text(r.title) : types::Value::null(),
                                     types::Value::text(r.body), types::Value::integer(r.rowid)};
      auto ins = fts_im_block(conn, [&] { return w->insert(v); });
      ASSERT_TRUE(ins.ok()) << ins.error().to_string();
    }
    EXPECT_EQ(w->pending_docs_count(), 4u);
    auto pc = fts_im_block(conn, [&] { return w->pre_commit(); });
    ASSERT_TRUE(pc.ok()) << pc.error().to_string();
    EXPECT_EQ(w->pending_docs_count(), 0u);
    EXPECT_TRUE(std::holds_alternative<im::fts_state::Ready>(w->state()));
  }
  ASSERT_EQ(s.run("COMMIT"), "");
  EXPECT_EQ(s.rows("SELECT type, name FROM sqlite_schema WHERE name LIKE '%fts_dir%' ORDER BY 2"),
            "table|__qorda_internal_fts_dir_docs_fts;index|__qorda_internal_fts_dir_docs_fts_key");
  // The files are entries of the key index; the table itself has no rows.
  EXPECT_EQ(s.rows("SELECT count(*) FROM __qorda_internal_fts_dir_docs_fts"), "0");
  ASSERT_EQ(s.run("BEGIN"), "");
  auto chunks = fts_im_chunks(conn, "__qorda_internal_fts_dir_docs_fts_key");
  ASSERT_EQ(s.run("COMMIT"), "");
  EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [](const std::string& c) {
    return c.starts_with("meta.json:0:");
  })) << chunks.size();
  EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [](const std::string& c) {
    return c.find(".idx:0:") != std::string::npos;
  }));

  // Queries: (pattern, query, limit or none) -> the row ids, best first
  // where the pattern orders.
  struct Q {
    std::int64_t pattern;
    const char* query;
    std::optional<types::Value> limit;
    std::set<std::int64_t> rows;
    std::size_t count;
  } const queries[] = {
      {4, "quick", std::nullopt, {1, 3}, 2},
      {6, "dog OR fox", std::nullopt, {1, 2}, 2},
      {1, "quick", types::Value::integer(1), {3}, 1},
      {3, "quick", types::Value::integer(0), {}, 0},
      {5, "nothing", types::Value::integer(-1), {4}, 1},
      {1, "quick", types::Value::text("2"), {1, 3}, 2},
      {9, "quick", std::nullopt, {1, 3}, 2},
      {4, "title:dog", std::nullopt, {2}, 1},
      {4, "zebra", std::nullopt, {}, 0},
  };
  ASSERT_EQ(s.run("BEGIN"), "");
  auto r = fts_im_cursor(*a.value());
  ASSERT_TRUE(fts_im_block(conn, [&] { return r->open_read(*conn.vm_port(), 0); }).ok());
  for (const auto& q : queries) {
    std::vector<types::Value> args = {types::Value::integer(q.pattern),
                                      types::Value::text(q.query)};
    if (q.limit) args.push_back(*q.limit);
    auto started = r->query_start(args);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    EXPECT_EQ(started.value().value(), q.count > 0) << q.query;
    if (q.count > 0) {
      auto col = r->query_column(0);
      ASSERT_TRUE(col.ok());
      if (q.pattern == 5 || q.pattern == 6) {
        EXPECT_EQ(col.value().value().display(), "1");
      } else {
        EXPECT_GT(*col.value().value().as_float(), 0.0);
      }
    } else {
      EXPECT_EQ(r->query_column(0).error().to_string(),
                "Internal error: FTS: query_column out of bounds");
      EXPECT_FALSE(r->query_rowid().value().value().has_value());
    }
    auto got = fts_im_rowids(*r);
    EXPECT_EQ(got.size(), q.count) << q.query;
    EXPECT_EQ(std::set<std::int64_t>(got.begin(), got.end()), q.rows) << q.query;
  }
  // Row 3 says "quick" four times in few words: it ranks first.
  ASSERT_TRUE(r->query_start(
                   std::vector<types::Value>{types::Value::integer(2), types::Value::text("quick")})
                  .ok());
  EXPECT_EQ(fts_im_rowids(*r), (std::vector<std::int64_t>{3, 1}));
  EXPECT_FALSE(r->query_next().value().value());
  EXPECT_FALSE(r->query_next().value().value());
  EXPECT_EQ(r->query_column(1).error().to_string(), "Internal error: FTS: only column 0 supported");
  EXPECT_EQ(
      r->query_start(std::vector<types::Value>{types::Value::integer(4), types::Value::integer(5)})
          .error()
          .to_string(),
      "Internal error: FTS query must be text");
  // A malformed query is the user's parse error, with where it stops
  // parsing: at the open parenthesis, at text left over, at a bad field.
  const struct {
    const char* query;
    const char* error;
  } malformed[] = {
      {"title:(", "Parse error: full-text query does not parse at offset 6: Syntax Error: title:("},
      {"quick)", "Parse error: full-text query does not parse at offset 5: Syntax Error: quick)"},
      {"caf\xc3\xa9 )",
       "Parse error: full-text query does not parse at offset 6: Syntax Error: caf\xc3\xa9 )"},
  };
  for (const auto& m : malformed) {
    auto e = r->query_start(
        std::vector<types::Value>{types::Value::integer(4), types::Value::text(m.query)});
    ASSERT_FALSE(e.ok()) << m.query;
    EXPECT_EQ(e.error().to_string(), m.error) << m.query;
    EXPECT_EQ(e.error().kind(), VarloError::Kind::ParseError) << m.query;
  }
  // A second cursor finds the shared directory still valid.
  auto r2 = fts_im_cursor(*a.value());
  ASSERT_TRUE(fts_im_block(conn, [&] { return r2->open_read(*conn.vm_port(), 0); }).ok());
  ASSERT_TRUE(r2->query_start(
                    std::vector<types::Value>{types::Value::integer(4), types::Value::text("lazy")})
                  .ok());
  EXPECT_EQ(fts_im_rowids(*r2), (std::vector<std::int64_t>{2}));
  ASSERT_EQ(s.run("COMMIT"), "");
  r.reset();
  r2.reset();
  s.close();

  // Reopened: a new attachment scans the stored chunks.
  auto s2 = fts_im_open(path);
  ASSERT_TRUE(s2.conn);
  auto a2 = im::FtsIndexAttachment::build(fts_im_config({"title", "body"}));
  ASSERT_TRUE(a2.ok());
  ASSERT_EQ(s2.run("BEGIN"), "");
  auto r3 = fts_im_cursor(*a2.value());
  auto opened = fts_im_block(*s2.conn, [&] { return r3->open_read(*s2.conn->vm_port(), 0); });
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  ASSERT_TRUE(r3->query_start(std::vector<types::Value>{types::Value::integer(4),
                                                        types::Value::text("brown")})
                  .ok());
  EXPECT_EQ(fts_im_rowids(*r3), (std::vector<std::int64_t>{1}));
  // Deleting a row takes it out at the next commit.
  ASSERT_TRUE(fts_im_block(*s2.conn, [&] { return r3->open_write(*s2.conn->vm_port(), 0); }).ok());
  ASSERT_TRUE(fts_im_block(*s2.conn, [&] {
                return r3->remove(std::vector<types::Value>{
                    types::Value::text("x"), types::Value::null(), types::Value::integer(1)});
              }).ok());
  ASSERT_TRUE(fts_im_block(*s2.conn, [&] { return r3->pre_commit(); }).ok());
  ASSERT_TRUE(r3->query_start(std::vector<types::Value>{types::Value::integer(4),
                                                        types::Value::text("quick")})
                  .ok());
  EXPECT_EQ(fts_im_rowids(*r3), (std::vector<std::int64_t>{3}));
  ASSERT_EQ(s2.run("COMMIT"), "");
  // destroy drops the storage table with its key index.
  ASSERT_EQ(s2.run("BEGIN"), "");
  ASSERT_TRUE(fts_im_block(*s2.conn, [&] { return r3->destroy(*s2.conn->vm_port(), 0); }).ok());
  ASSERT_EQ(s2.run("COMMIT"), "");
  EXPECT_EQ(s2.rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%fts_dir%'"), "0");
  // Gone already: destroy succeeds all the same.
  ASSERT_EQ(s2.run("BEGIN"), "");
  EXPECT_TRUE(fts_im_block(*s2.conn, [&] { return r3->destroy(*s2.conn->vm_port(), 0); }).ok());
  ASSERT_EQ(s2.run("COMMIT"), "");
  // The reserved names stay refused for the user's own statements.
  EXPECT_EQ(s2.run("CREATE TABLE __qorda_internal_fts_dir_x(a)"),
            "Parse error: Object name reserved for internal use: __qorda_internal_fts_dir_x");
}

TEST(FtsCursorErrors, OperationsOutOfOrderAndBadKeys) {
  auto a = im::FtsIndexAttachment::build(fts_im_config({"body"}));
  ASSERT_TRUE(a.ok());
  auto c = fts_im_cursor(*a.value());
  using types::Value;
  EXPECT_EQ(
      c->query_start(std::vector<Value>{Value::integer(4), Value::text("x")}).error().to_string(),
      "Internal error: FTS searcher not initialized - call open_read first");
  EXPECT_EQ(c->insert(std::vector<Value>{Value::text("x"), Value::integer(1)}).error().to_string(),
            "Internal error: FTS writer not initialized - call open_write first");
  EXPECT_EQ(c->remove(std::vector<Value>{Value::integer(1)}).error().to_string(),
            "Internal error: FTS writer not initialized - call open_write first");
  EXPECT_TRUE(c->pre_commit().ok());
}

TEST(FtsCursorWrites, BatchesChunkRowsAndRewrites) {
  lib_test::ScratchDir dir("fts_cursor_writes");
  auto s = fts_im_open((dir.path() / "w.db").string());
  ASSERT_TRUE(s.conn);
  Connection& conn = *s.conn;
  ASSERT_EQ(s.run("CREATE TABLE t(body TEXT)"), "");
  auto a = im::FtsIndexAttachment::build(fts_im_config({"body"}, {}, "w_fts"));
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(s.run("BEGIN"), "");
  auto w = fts_im_cursor(*a.value());
  ASSERT_TRUE(fts_im_block(conn, [&] { return w->open_write(*conn.vm_port(), 0); }).ok());
  using types::Value;
  for (std::vector<Value> bad :
       {std::vector<Value>{}, std::vector<Value>{Value::text("a"), Value::from_f64(1.5)},
        std::vector<Value>{Value::text("a"), Value::text("1")}}) {
    auto e = w->insert(bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().to_string(), bad.empty()
                                         ? "Internal error: FTS insert requires at least rowid"
                                         : "Internal error: FTS rowid must be integer");
  }
  EXPECT_EQ(w->remove(std::vector<Value>{}).error().to_string(),
            "Internal error: FTS delete requires at least rowid");
  // The 999th change of a batch commits nothing; the 1000th commits and
  // flushes before it returns. A delete of a row never indexed counts too.
  for (std::int64_t i = 1; i <= 998; ++i) {
    std::vector<Value> v = {Value::text("word" + std::to_string(i % 7)), Value::integer(i)};
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->insert(v); }).ok());
  }
  ASSERT_TRUE(fts_im_block(conn, [&] {
                return w->remove(std::vector<Value>{Value::null(), Value::integer(5000)});
              }).ok());
  EXPECT_EQ(w->pending_docs_count(), 999u);
  ASSERT_TRUE(fts_im_block(conn, [&] {
                return w->insert(std::vector<Value>{Value::text("last"), Value::integer(1000)});
              }).ok());
  EXPECT_EQ(w->pending_docs_count(), 0u);
  EXPECT_TRUE(std::holds_alternative<im::fts_state::Ready>(w->state()));

  // A file written through the directory becomes chunk entries at the next
  // flush: 1,048,577 bytes are three entries, the last of one byte.
  const auto& d = *w->hybrid_directory();
  std::vector<std::uint8_t> big(1048577);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto write_file = [&](const std::vector<std::uint8_t>& bytes) {
    auto h = d.open_write("blob.pos");
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h.value()->write_all(bytes).ok());
    ASSERT_TRUE(ombry::fulltext::terminate(std::move(h).value()).ok());
  };
  write_file(big);
  // Readable before any flush, from the pending writes.
  auto pending = d.get_file_handle("blob.pos");
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending.value()->len(), big.size());
  ASSERT_TRUE(fts_im_block(conn, [&] {
                return w->insert(std::vector<Value>{Value::text("x"), Value::integer(2000)});
              }).ok());
  ASSERT_TRUE(fts_im_block(conn, [&] { return w->pre_commit(); }).ok());
  auto entries = fts_im_chunks(conn, "__qorda_internal_fts_dir_w_fts_key");
  std::vector<std::string> blob;
  for (const auto& e : entries)
    if (e.starts_with("blob.pos:")) blob.push_back(e);
  EXPECT_EQ(blob,
            (std::vector<std::string>{"blob.pos:0:524288", "blob.pos:1:524288", "blob.pos:2:1"}));
  // A fresh directory reads the chunks lazily; a range across a chunk
  // boundary joins the end of one chunk to the start of the next.
  im::FtsCatalog catalog;
  catalog["blob.pos"] = im::FileMetadata{big.size(), 3, im::FileCategory::SegmentData};
  im::HybridBTreeDirectory fresh(std::move(catalog), nullptr, conn.pager(), d.btree_root_page());
  auto h = fresh.get_file_handle("blob.pos");
  ASSERT_TRUE(h.ok());
  struct R {
    std::size_t start, end;
    const char* error;
  } const ranges[] = {
      {524280, 524300, ""},
      {0, 10, ""},
      {1048570, 1048577, ""},
      {5, 5, ""},
      {1048570, 1048578, "range 1048570..1048578 exceeds file size 1048577 for blob.pos"},
  };
  for (const auto& r : ranges) {
    auto got = h.value()->read_bytes(ombry::fulltext::ByteRange{r.start, r.end});
    if (*r.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, r.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().to_vec(),
              std::vector<std::uint8_t>(big.begin() + static_cast<std::ptrdiff_t>(r.start),
                                        big.begin() + static_cast<std::ptrdiff_t>(r.end)));
  }
  EXPECT_EQ(fresh.chunk_cache().size(), 3u);
  // A chunk missing from the table: the seek lands on the next file's
  // entry, or on none past the last one.
  for (const auto& [missing, message] : std::vector<std::pair<std::string, std::string>>{
           {"gone.pos", "wrong chunk: expected gone.pos:0, got meta.json:0"},
           {"zz.pos", "chunk zz.pos:0 not found"}}) {
    fresh.update_catalog(missing, im::FileMetadata{10, 1, im::FileCategory::SegmentData});
    auto gone = fresh.load_file_blocking(missing);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message, message);
  }
  EXPECT_EQ(fresh.load_file_blocking("nope").error().message, "file not in catalog: nope");

  // Rewritten as 10 bytes: the three old entries go, one comes.
  write_file(std::vector<std::uint8_t>(10, 42));
  ASSERT_TRUE(fts_im_block(conn, [&] {
                return w->insert(std::vector<Value>{Value::text("y"), Value::integer(2001)});
              }).ok());
  ASSERT_TRUE(fts_im_block(conn, [&] { return w->pre_commit(); }).ok());
  blob.clear();
  for (const auto& e : fts_im_chunks(conn, "__qorda_internal_fts_dir_w_fts_key"))
    if (e.starts_with("blob.pos:")) blob.push_back(e);
  EXPECT_EQ(blob, (std::vector<std::string>{"blob.pos:0:10"}));
  // Optimize merges the segments of the three commits into one.
  auto before = w->index()->searchable_segment_ids();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.value().size(), 3u);
  auto opt = fts_im_block(conn, [&] { return w->optimize(*conn.vm_port(), 0); });
  ASSERT_TRUE(opt.ok()) << opt.error().to_string();
  EXPECT_EQ(w->index()->searchable_segment_ids().value().size(), 1u);
  ASSERT_TRUE(w->query_start(std::vector<Value>{Value::integer(6), Value::text("last")}).ok());
  EXPECT_EQ(fts_im_rowids(*w), (std::vector<std::int64_t>{1000}));
  ASSERT_EQ(s.run("COMMIT"), "");
}

TEST(FtsCursorDrop, PendingWorkGoesIntoTheOpenTransaction) {
  lib_test::ScratchDir dir("fts_cursor_drop");
  auto s = fts_im_open((dir.path() / "d.db").string());
  ASSERT_TRUE(s.conn);
  Connection& conn = *s.conn;
  ASSERT_EQ(s.run("CREATE TABLE t(body TEXT)"), "");
  ASSERT_EQ(s.run("ATTACH '" + (dir.path() / "aux.db").string() + "' AS aux"), "");
  ASSERT_EQ(s.run("CREATE TABLE aux.t(body TEXT)"), "");
  using types::Value;
  // (database, index) -> where the storage table lands.
  struct Case {
    std::size_t db;
    const char* index;
    const char* schema_table;
  } const cases[] = {
      {0, "d_fts", "sqlite_schema"},
      {2, "aux_fts", "aux.sqlite_schema"},
  };
  for (const auto& c : cases) {
    auto a = im::FtsIndexAttachment::build(fts_im_config({"body"}, {}, c.index));
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(s.run("BEGIN"), "");
    {
      auto w = fts_im_cursor(*a.value());
      ASSERT_TRUE(fts_im_block(conn, [&] { return w->create(*conn.vm_port(), c.db); }).ok());
      auto opened = fts_im_block(conn, [&] { return w->open_write(*conn.vm_port(), c.db); });
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      ASSERT_TRUE(
          fts_im_block(conn, [&] {
            return w->insert(std::vector<Value>{Value::text("kept words"), Value::integer(7)});
          }).ok());
      EXPECT_EQ(w->pending_docs_count(), 1u);
      // Dropped without pre_commit: the destructor commits and flushes.
    }
    ASSERT_EQ(s.run("COMMIT"), "");
    EXPECT_EQ(s.rows(std::string("SELECT name FROM ") + c.schema_table +
                     " WHERE name LIKE '%fts_dir%' ORDER BY 1"),
              std::string("__qorda_internal_fts_dir_") + c.index + ";__qorda_internal_fts_dir_" +
                  c.index + "_key");
    ASSERT_EQ(s.run("BEGIN"), "");
    auto r = fts_im_cursor(*a.value());
    auto opened = fts_im_block(conn, [&] { return r->open_read(*conn.vm_port(), c.db); });
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    ASSERT_TRUE(r->query_start(std::vector<Value>{Value::integer(6), Value::text("kept")}).ok());
    EXPECT_EQ(fts_im_rowids(*r), (std::vector<std::int64_t>{7})) << c.index;
    ASSERT_EQ(s.run("COMMIT"), "");
  }
}

TEST(FtsTokenizers, TheChosenTokenizerIndexesAndQueries) {
  lib_test::ScratchDir dir("fts_tokenizers");
  auto s = fts_im_open((dir.path() / "k.db").string());
  ASSERT_TRUE(s.conn);
  Connection& conn = *s.conn;
  ASSERT_EQ(s.run("CREATE TABLE t(body TEXT)"), "");
  using types::Value;
  // (tokenizer, text, query) -> whether the row matches.
  struct Case {
    const char* tokenizer;
    const char* text;
    const char* query;
    bool match;
  } const cases[] = {
      {"default", "Hello World", "hello", true},
      {"default", "foo-bar baz", "bar", true},
      {"simple", "Hello World", "hello", false},
      {"simple", "Hello World", "Hello", true},
      {"whitespace", "foo-bar baz", "bar", false},
      {"whitespace", "foo-bar baz", "baz", true},
      {"ngram", "hello", "ell", true},
      {"ngram", "hello", "xyz", false},
  };
  ASSERT_EQ(s.run("BEGIN"), "");
  int n = 0;
  for (const auto& c : cases) {
    const std::string index = "k" + std::to_string(n++);
    auto a = im::FtsIndexAttachment::build(fts_im_config(
        {"body"}, {{"tokenizer", Value::text(std::string("'") + c.tokenizer + "'")}}, index));
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto w = fts_im_cursor(*a.value());
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->open_write(*conn.vm_port(), 0); }).ok());
    ASSERT_TRUE(fts_im_block(conn, [&] {
                  return w->insert(std::vector<Value>{Value::text(c.text), Value::integer(1)});
                }).ok());
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->pre_commit(); }).ok());
    auto started = w->query_start(std::vector<Value>{Value::integer(6), Value::text(c.query)});
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    EXPECT_EQ(started.value().value(), c.match) << c.tokenizer << " " << c.text << " / " << c.query;
  }
  ASSERT_EQ(s.run("COMMIT"), "");
}

// Puts one raw entry into the key index, as a damaged or foreign writer
// might have left it.
void fts_im_put_entry(Connection& conn, const std::string& key_index,
                      const std::vector<types::Value>& entry) {
  auto schema = conn.schema(0);
  const schema::Index* idx = nullptr;
  for (const auto& [table, list] : schema->indexes()) {
    for (const auto& i : list)
      if (i->name == key_index) idx = i.get();
  }
  ASSERT_TRUE(idx);
  auto info = std::make_shared<types::IndexInfo>();
  info->key_info.assign(3, types::KeyInfo{});
  info->num_cols = 3;
  auto pager = conn.pager();
  auto cursor = storage::btree::BTreeCursor::create_index(
      std::make_shared<storage::btree::PagerAdapter>(pager), idx->root_page, info);
  ASSERT_TRUE(cursor.ok());
  auto rec = types::ImmutableRecord::from_values(std::span<const types::Value>(entry));
  ASSERT_TRUE(rec.ok());
  auto& c = *cursor.value();
  io::IO& io = pager->io();
  ASSERT_TRUE(io::block(io, [&] {
                return c.seek(types::SeekKey::index_key(rec.value()), types::SeekOp::ge(false));
              }).ok());
  ASSERT_TRUE(io::block(io, [&] {
                return c.insert(storage::btree::BTreeKey::index_key(rec.value()));
              }).ok());
}

TEST(FtsCursorOpen, PreloadOfFilesTheScanCouldNotAssemble) {
  lib_test::ScratchDir dir("fts_cursor_open");
  auto s = fts_im_open((dir.path() / "p.db").string());
  ASSERT_TRUE(s.conn);
  Connection& conn = *s.conn;
  ASSERT_EQ(s.run("CREATE TABLE t(body TEXT)"), "");
  auto a = im::FtsIndexAttachment::build(fts_im_config({"body"}, {}, "p_fts"));
  ASSERT_TRUE(a.ok());
  using types::Value;
  const std::string key = "__qorda_internal_fts_dir_p_fts_key";
  ASSERT_EQ(s.run("BEGIN"), "");
  auto c0 = fts_im_cursor(*a.value());
  ASSERT_TRUE(fts_im_block(conn, [&] { return c0->create(*conn.vm_port(), 0); }).ok());
  // A metadata file whose second chunk's bytes column is text, a term
  // dictionary with a gap in its chunk numbers, a fast-field file like the
  // metadata one, and rows whose path or chunk number have the wrong type
  // (ignored). (A text bytes column sorts before every blob, so the first
  // chunk a read seeks is always found only when it is a blob.)
  const std::vector<std::vector<Value>> entries = {
      {Value::text("a.info"), Value::integer(0), Value::blob({7})},
      {Value::text("a.info"), Value::integer(1), Value::text("not a blob")},
      {Value::text("b.term"), Value::integer(0), Value::blob({1, 2})},
      {Value::text("b.term"), Value::integer(2), Value::blob({3})},
      {Value::text("c.fast"), Value::integer(0), Value::blob({1})},
      {Value::text("c.fast"), Value::integer(1), Value::text("text")},
      {Value::integer(5), Value::integer(0), Value::blob({1})},
      {Value::text("d.idx"), Value::text("0"), Value::blob({1})},
  };
  for (const auto& e : entries) fts_im_put_entry(conn, key, e);
  auto r = fts_im_cursor(*a.value());
  // The metadata file fails the open, as damaged data; the other two were
  // taken first and only logged or skipped.
  auto first = fts_im_block(conn, [&] { return r->open_read(*conn.vm_port(), 0); });
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(
      first.error().to_string(),
      "Corrupt database: FTS: failed to preload metadata file a.info: malformed chunk record");
  EXPECT_TRUE(std::holds_alternative<im::fts_state::PreloadingEssentials>(r->state()));
  const auto& d = *r->hybrid_directory();
  EXPECT_EQ(d.catalog_size(), 3u);
  EXPECT_EQ(d.catalog_entry("b.term")->num_chunks, 3u);
  EXPECT_EQ(d.catalog_entry("b.term")->size, 3u);
  EXPECT_EQ(d.catalog_entry("c.fast")->size, 1u);
  EXPECT_EQ(d.catalog_entry("a.info")->num_chunks, 2u);
  // Called again it goes on with what is left and becomes ready.
  auto again = fts_im_block(conn, [&] { return r->open_read(*conn.vm_port(), 0); });
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(std::holds_alternative<im::fts_state::Ready>(r->state()));
  EXPECT_FALSE(
      r->query_start(std::vector<Value>{Value::integer(4), Value::text("x")}).value().value());
  ASSERT_EQ(s.run("COMMIT"), "");
}

// A cursor that finds another's directory checks it against the stored
// "meta.json" first; a chunk of that file damaged since is a corrupt
// database, as the same damage is when the catalogue is first read.
TEST(FtsCursorOpen, DamagedMetadataFoundWhenReusingADirectory) {
  lib_test::ScratchDir dir("fts_cursor_reuse");
  auto s = fts_im_open((dir.path() / "r.db").string());
  ASSERT_TRUE(s.conn);
  Connection& conn = *s.conn;
  ASSERT_EQ(s.run("CREATE TABLE t(body TEXT)"), "");
  auto a = im::FtsIndexAttachment::build(fts_im_config({"body"}, {}, "r_fts"));
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(s.run("BEGIN"), "");
  {
    auto w = fts_im_cursor(*a.value());
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->create(*conn.vm_port(), 0); }).ok());
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->open_write(*conn.vm_port(), 0); }).ok());
    const std::vector<types::Value> row = {types::Value::text("apple pie"),
                                           types::Value::integer(1)};
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->insert(row); }).ok());
    ASSERT_TRUE(fts_im_block(conn, [&] { return w->pre_commit(); }).ok());
  }
  ASSERT_EQ(s.run("COMMIT"), "");
  ASSERT_EQ(s.run("BEGIN"), "");
  auto first = fts_im_cursor(*a.value());
  ASSERT_TRUE(fts_im_block(conn, [&] { return first->open_read(*conn.vm_port(), 0); }).ok());
  // A second chunk of "meta.json" whose bytes are text.
  fts_im_put_entry(conn, "__qorda_internal_fts_dir_r_fts_key",
                   {types::Value::text("meta.json"), types::Value::integer(1),
                    types::Value::text("not a blob")});
  auto second = fts_im_cursor(*a.value());
  auto opened = fts_im_block(conn, [&] { return second->open_read(*conn.vm_port(), 0); });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), VarloError::Kind::Corrupt) << opened.error().to_string();
  ASSERT_EQ(s.run("ROLLBACK"), "");
}

TEST(FtsCost, EstimatesFollowTheFormula) {
  auto a = im::FtsIndexAttachment::build(fts_im_config({"body"}));
  ASSERT_TRUE(a.ok());
  auto c = fts_im_cursor(*a.value());
  struct Case {
    std::size_t pattern;
    double rows;
    double cost;
    std::uint64_t result_rows;
  } const cases[] = {
      {1, 0, 0.05, 1},
      {2, 1000000, 1138.155, 10000},
      {0, 1000000, 569.078, 10000},
      {6, 250, 55.415, 2},
  };
  for (const auto& k : cases) {
    auto e = c->estimate_cost(k.pattern, k.rows);
    ASSERT_TRUE(e.has_value());
    EXPECT_NEAR(e->first, k.cost, 0.001) << k.pattern;
    EXPECT_EQ(e->second, k.result_rows);
  }
}

}  // namespace
}  // namespace qorda_core
