#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fulltext/doc_store.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {
namespace {

std::vector<uint8_t> write_store(const std::vector<std::vector<uint8_t>>& docs, Compressor c,
                                 size_t block_size = 16384) {
  std::vector<uint8_t> out;
  auto w = std::move(StoreWriter::create(std::make_unique<VecWriter>(out), c, block_size, false))
               .value();
  for (const auto& d : docs) EXPECT_TRUE(w->store_bytes(d).ok());
  EXPECT_TRUE(w->close().ok());
  return out;
}

std::shared_ptr<StoreReader> open(const std::vector<uint8_t>& bytes, size_t cache = 0) {
  auto r = StoreReader::open(FileSlice::from_vec(bytes), cache);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return *r;
}

std::vector<std::vector<uint8_t>> store_read_all(const StoreReader& r,
                                                 const ReadOnlyBitSet* alive = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  auto it = r.iter_raw(alive);
  while (auto d = it.next()) {
    EXPECT_TRUE(d->ok()) << d->error().display();
    if (d->ok()) out.push_back((*d)->to_vec());
  }
  return out;
}

TEST(DocStore, EmptyStoreLayout) {
  auto bytes = write_store({}, Compressor::Lz4);
  std::vector<uint8_t> want = {0x80};
  append_u32_le(want, 2);
  append_u64_le(want, 0);
  want.push_back(1);
  want.insert(want.end(), 15, 0);
  EXPECT_EQ(bytes, want);
  auto r = open(bytes);
  EXPECT_EQ(r->num_layers(), 0u);
  EXPECT_TRUE(r->block_checkpoints()->empty());
  EXPECT_TRUE(store_read_all(*r).empty());
}

TEST(DocStore, UncompressedBlockLayoutAndIndex) {
  auto bytes = write_store({{1, 2, 3, 4, 5}, {}, {6, 7, 8, 9, 10, 11, 12}}, Compressor::None);
  std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (uint32_t v : {0u, 5u, 5u, 3u}) append_u32_le(block, v);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + block.size()), block);
  auto ob = OwnedBytes::from_vec(block);
  EXPECT_EQ(*block_read_index(ob, 1), (ByteRange{5, 5}));
  EXPECT_EQ(*block_read_index(ob, 2), (ByteRange{5, 12}));
  auto at_count = block_read_index(ob, 3);
  ASSERT_FALSE(at_count.ok());
  EXPECT_EQ(at_count.error().io_error()->kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(block_read_index(ob, 4).error().display(),
            "Internal error: 'Attempted to read doc from wrong block'");
  // The footer names the compressor.
  EXPECT_EQ(bytes[bytes.size() - 28 + 12], 0);
  auto lz = write_store({{1}}, Compressor::Lz4);
  const uint8_t* f = lz.data() + lz.size() - 28;
  EXPECT_EQ(load_u32_le(f), 2u);
  EXPECT_EQ(f[12], 1);
  EXPECT_EQ(std::vector<uint8_t>(f + 13, f + 28), std::vector<uint8_t>(15, 0));
}

// A block of empty documents still holds documents: it must not be skipped.
TEST(DocStore, BlockOfEmptyDocumentsIsKept) {
  std::vector<std::vector<uint8_t>> docs = {{}, {}};
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    auto r = open(write_store(docs, c));
    EXPECT_EQ(store_read_all(*r), docs);
    EXPECT_EQ(r->block_checkpoints()->size(), 1u);
  }
}

TEST(DocStore, BlockCutsAndSkipLayers) {
  // Documents of 100 bytes in blocks of 1000: 100 + 8 per doc, cut after the
  // document whose block length plus 8 per document exceeds 1000, that is 10 docs.
  std::vector<std::vector<uint8_t>> docs;
  for (int i = 0; i < 80; ++i) docs.push_back(std::vector<uint8_t>(100, static_cast<uint8_t>(i)));
  auto r = open(write_store(docs, Compressor::Lz4, 1000));
  auto cps = *r->block_checkpoints();
  ASSERT_EQ(cps.size(), 8u);
  EXPECT_EQ(cps[0].doc_end, 10u);
  EXPECT_EQ(r->num_layers(), 2u);  // exactly 8 blocks give two layers
  EXPECT_EQ(store_read_all(*r), docs);

  // A document larger than the block size closes the block it joined.
  auto big = open(write_store({{1}, std::vector<uint8_t>(5000, 2), {3}}, Compressor::None, 1000));
  auto bc = *big->block_checkpoints();
  ASSERT_EQ(bc.size(), 2u);
  EXPECT_EQ(bc[0].doc_end, 2u);
  EXPECT_EQ(bc[1].doc_start, 2u);

  for (size_t nblocks : {7u, 10u, 64u, 65u, 600u}) {
    std::vector<std::vector<uint8_t>> d(nblocks, std::vector<uint8_t>(2000, 7));
    auto rr = open(write_store(d, Compressor::None, 1000));
    EXPECT_EQ(rr->block_checkpoints()->size(), nblocks);
    size_t want_layers = nblocks < 8 ? 1 : (nblocks < 64 ? 2 : (nblocks < 512 ? 3 : 4));
    EXPECT_EQ(rr->num_layers(), want_layers) << nblocks;
    EXPECT_EQ(store_read_all(*rr).size(), nblocks);
  }
}

TEST(DocStore, RandomDocumentsRoundTripWithDeletes) {
  std::mt19937 rng(9);
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    std::vector<std::vector<uint8_t>> docs(20 + rng() % 500);
    for (auto& d : docs) {
      d.resize(rng() % 3000);
      for (auto& b : d) b = static_cast<uint8_t>(rng() % 7);
    }
    auto r = open(write_store(docs, c, 16384), 4);
    EXPECT_EQ(store_read_all(*r), docs);
    BitSet alive = BitSet::with_all(static_cast<uint32_t>(docs.size()));
    for (uint32_t d : {3u, 4u, 17u}) alive.remove(d);
    auto ro = *ReadOnlyBitSet::open(OwnedBytes::from_vec(alive.serialize()));
    auto got = store_read_all(*r, &ro);
    ASSERT_EQ(got.size(), docs.size() - 3);
    EXPECT_EQ(got[3], docs[5]);
    EXPECT_EQ(got[15], docs[18]);
  }
}

TEST(DocStore, BlockCache) {
  std::vector<std::vector<uint8_t>> docs(30, std::vector<uint8_t>(1000, 1));
  auto bytes = write_store(docs, Compressor::Lz4, 4000);
  auto one = open(bytes, 1);
  auto cps = *one->block_checkpoints();
  ASSERT_GE(cps.size(), 2u);
  ASSERT_TRUE(one->read_block(cps[0]).ok());
  ASSERT_TRUE(one->read_block(cps[0]).ok());
  EXPECT_EQ(one->block_reads(), 1u);
  ASSERT_TRUE(one->read_block(cps[1]).ok());
  ASSERT_TRUE(one->read_block(cps[0]).ok());
  EXPECT_EQ(one->block_reads(), 3u);
  auto none = open(bytes, 0);
  ASSERT_TRUE(none->read_block(cps[0]).ok());
  ASSERT_TRUE(none->read_block(cps[0]).ok());
  EXPECT_EQ(none->block_reads(), 2u);
}

TEST(DocStore, Stacking) {
  std::vector<std::vector<uint8_t>> first(40, std::vector<uint8_t>(200, 1));
  std::vector<std::vector<uint8_t>> second(100, std::vector<uint8_t>(90, 2));
  auto other = open(write_store(second, Compressor::Lz4, 4000));
  std::vector<uint8_t> out;
  auto w =
      std::move(StoreWriter::create(std::make_unique<VecWriter>(out), Compressor::Lz4, 4000, false))
          .value();
  for (const auto& d : first) ASSERT_TRUE(w->store_bytes(d).ok());
  ASSERT_TRUE(w->stack(*other).ok());
  ASSERT_TRUE(w->store_bytes(std::vector<uint8_t>{9}).ok());
  auto empty = open(write_store({}, Compressor::Lz4));
  ASSERT_TRUE(w->stack(*empty).ok());
  ASSERT_TRUE(w->close().ok());
  auto r = open(out);
  auto all = store_read_all(*r);
  ASSERT_EQ(all.size(), 141u);
  EXPECT_EQ(all[40], second[0]);
  EXPECT_EQ(all[140], std::vector<uint8_t>{9});
  auto other_none = open(write_store(second, Compressor::None));
  std::vector<uint8_t> out2;
  auto w2 = std::move(StoreWriter::create(std::make_unique<VecWriter>(out2), Compressor::Lz4, 4000,
                                          false))
                .value();
  EXPECT_FALSE(w2->stack(*other_none).ok());
}

TEST(DocStore, OpenAndReadErrors) {
  auto good = write_store({{1, 2, 3}, {4}}, Compressor::Lz4);
  auto set_footer = [&](size_t off, uint8_t v) {
    auto b = good;
    b[b.size() - 28 + off] = v;
    return b;
  };
  struct Case {
    std::vector<uint8_t> file;
    std::string message;
  } cases[] = {
      {std::vector<uint8_t>(27),
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES "
       "(len=27)."},
      {set_footer(0, 3), "Invalid doc store version 3"},
      {set_footer(12, 2), "unknown compressor id 2"},
      {set_footer(11, 0x10), ""},  // skip offset beyond the file
  };
  for (const auto& c : cases) {
    auto r = StoreReader::open(FileSlice::from_vec(c.file), 0);
    ASSERT_FALSE(r.ok()) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  EXPECT_TRUE(StoreReader::open(FileSlice::from_vec(set_footer(0, 1)), 0).ok());

  // A declared length above what the data decodes to.
  auto bytes = good;
  uint32_t declared = load_u32_le(bytes.data());
  uint32_t more = declared + 1;
  std::memcpy(bytes.data(), &more, 4);
  auto r = open(bytes);
  auto cps = *r->block_checkpoints();
  auto rb = r->read_block(cps[0]);
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(rb.error().message, "doc store block not completely decompressed, data corruption");
  // Smaller than the data decodes to: the decoder's error.
  uint32_t less = declared - 1;
  std::memcpy(bytes.data(), &less, 4);
  EXPECT_FALSE(open(bytes)->read_block(cps[0]).ok());
  // A huge declared length is refused before allocating.
  uint32_t huge = 0xF0000000u;
  std::memcpy(bytes.data(), &huge, 4);
  EXPECT_FALSE(open(bytes)->read_block(cps[0]).ok());
  auto it = open(bytes)->iter_raw();
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(first->error().display(),
            "An IO error occurred: 'error when reading block in doc store'");
}

TEST(DocStore, CompressorNames) {
  EXPECT_EQ(*compressor_from_name("lz4"), Compressor::Lz4);
  EXPECT_EQ(*compressor_from_name("none"), Compressor::None);
  for (const char* z : {"zstd", "zstd(level=3)"}) {
    EXPECT_EQ(compressor_from_name(z).error(),
              "unsupported variant `zstd`, please enable Tindrel's `zstd-compression` feature");
  }
  EXPECT_EQ(compressor_from_name("LZ4").error(), "unknown variant `LZ4`, expected `none` or `lz4`");
  EXPECT_EQ(compressor_from_name("zst").error(), "unknown variant `zst`, expected `none` or `lz4`");
}

// Fails every write after `budget` bytes.
class FailingWriter final : public TerminatingWrite {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  Result<size_t, IoError> write(std::span<const uint8_t> buf) override {
    if (buf.size() > budget_) return err(IoError::other("disk full"));
    budget_ -= buf.size();
    return buf.size();
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref(TerminateToken) override { return {}; }

 private:
  size_t budget_;
};

TEST(DocStore, DedicatedThreadWritesTheSameBytes) {
  std::vector<std::vector<uint8_t>> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(std::vector<uint8_t>(1 + i % 70, uint8_t(i)));
  auto other = open(write_store(docs, Compressor::Lz4, 1000));
  auto write = [&](bool dedicated) {
    std::vector<uint8_t> out;
    auto w = StoreWriter::create(std::make_unique<VecWriter>(out), Compressor::Lz4, 1000, dedicated)
                 .value();
    for (const auto& d : docs) EXPECT_TRUE(w->store_bytes(d).ok());
    EXPECT_TRUE(w->stack(*other).ok());
    EXPECT_TRUE(w->store_bytes(docs[3]).ok());
    EXPECT_TRUE(w->close().ok());
    return out;
  };
  const auto inline_bytes = write(false);
  EXPECT_EQ(write(true), inline_bytes);
  EXPECT_EQ(store_read_all(*open(inline_bytes)).size(), 601u);
}

TEST(DocStore, DedicatedThreadReportsItsFailureOnce) {
  auto w = StoreWriter::create(std::make_unique<FailingWriter>(500), Compressor::None, 200, true)
               .value();
  std::optional<IoError> first;
  for (int i = 0; i < 100 && !first; ++i) {
    auto r = w->store_bytes(std::vector<uint8_t>(150, 1));
    if (!r.ok()) first = r.error();
  }
  if (!first) {
    auto r = w->close();
    ASSERT_FALSE(r.ok());
    first = r.error();
  } else {
    auto again = w->close();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Thread already joined.");
  }
  EXPECT_EQ(first->message, "disk full");
}

TEST(DocStore, DedicatedThreadFinishesTheFileOfAnUnclosedWriter) {
  std::vector<uint8_t> out;
  {
    auto w =
        StoreWriter::create(std::make_unique<VecWriter>(out), Compressor::Lz4, 100, true).value();
    // Blocks of two documents: the 21st stays in the open block.
    for (int i = 0; i < 21; ++i) ASSERT_TRUE(w->store_bytes(std::vector<uint8_t>(60, 7)).ok());
  }
  // The blocks sent before the drop are readable; the open block is lost.
  EXPECT_EQ(store_read_all(*open(out)).size(), 20u);
}

TEST(DocStore, DamagedStoresNeverStopTheProcess) {
  std::mt19937 rng(10);
  std::vector<std::vector<uint8_t>> docs(60, std::vector<uint8_t>(300, 5));
  auto good = write_store(docs, Compressor::Lz4, 2000);
  for (int trial = 0; trial < 1500; ++trial) {
    auto b = good;
    for (int i = 0; i < 1 + static_cast<int>(rng() % 3); ++i)
      b[rng() % b.size()] = static_cast<uint8_t>(rng());
    auto r = StoreReader::open(FileSlice::from_vec(b), 2);
    if (!r.ok()) continue;
    (void)(*r)->block_checkpoints();
    auto it = (*r)->iter_raw();
    for (int i = 0; i < 200; ++i) {
      auto d = it.next();
      if (!d || !d->ok()) break;
    }
  }
}

}  // namespace
}  // namespace ombry::fulltext
