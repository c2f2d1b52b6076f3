#include "fulltext/index.h"

#include "common/log.h"

namespace ombry::fulltext {

Index Index::open_from_metas(ManagedDirectory directory, const IndexMeta& metas,
                             std::shared_ptr<SegmentMetaInventory> inventory) {
  Index i;
  i.directory_ = std::make_shared<ManagedDirectory>(std::move(directory));
  i.schema_ = metas.schema;
  i.settings_ = metas.index_settings;
  i.tokenizers_ = TokenizerManager::default_manager();
  i.fast_field_tokenizers_ = TokenizerManager::default_manager();
  i.inventory_ = std::move(inventory);
  return i;
}

Result<Index, TindrelError> Index::open(std::unique_ptr<Directory> storage) {
  ManagedDirectory managed = TRY(ManagedDirectory::wrap(std::move(storage)));
  auto inventory = std::make_shared<SegmentMetaInventory>();
  IndexMeta metas = TRY(fulltext::load_metas(managed, *inventory));
  return open_from_metas(std::move(managed), metas, std::move(inventory));
}

Result<IndexMeta, TindrelError> Index::load_metas() const {
  return fulltext::load_metas(*directory_, *inventory_);
}

Result<std::vector<SegmentMeta>, TindrelError> Index::searchable_segment_metas() const {
  return TRY(load_metas()).segments;
}

Result<std::vector<Segment>, TindrelError> Index::searchable_segments() const {
  std::vector<Segment> out;
  for (auto& m : TRY(searchable_segment_metas())) out.push_back(segment(m));
  return out;
}

Result<std::vector<SegmentId>, TindrelError> Index::searchable_segment_ids() const {
  std::vector<SegmentId> out;
  for (auto& m : TRY(searchable_segment_metas())) out.push_back(m.id());
  return out;
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Segment Index::new_segment() const {
  return segment(inventory_->new_segment_meta(SegmentId::generate_random(), 0));
}

IndexBuilder::IndexBuilder()
    : tokenizers_(TokenizerManager::default_manager()),
      fast_field_tokenizers_(TokenizerManager::default_manager()) {}

Result<void, TindrelError> IndexBuilder::validate() const {
  if (!schema_) return err(TindrelError::invalid_argument("no schema passed"));
  return {};
}

Result<Schema, TindrelError> IndexBuilder::get_expect_schema() const {
  if (!schema_) return err(TindrelError::index_builder_missing_argument("schema"));
  return *schema_;
}

Result<Index, TindrelError> IndexBuilder::create(std::unique_ptr<Directory> storage) const {
  TRY(validate());
  ManagedDirectory managed = TRY(ManagedDirectory::wrap(std::move(storage)));
  Schema schema = TRY(get_expect_schema());
  TRY(save_new_metas(schema, settings_, managed));
  IndexMeta meta;
  meta.index_settings = settings_;
  meta.schema = schema;
  auto inventory = std::make_shared<SegmentMetaInventory>();
  Index index = Index::open_from_metas(std::move(managed), meta, std::move(inventory));
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

Result<std::unique_ptr<WriteHandle>, OpenWriteError> Segment::open_write(SegmentComponent c) const {
  return index_.directory().open_write(meta_.relative_path(c));
}

Result<FileSlice, OpenReadError> Segment::open_read(SegmentComponent c) const {
  return index_.directory().open_read(meta_.relative_path(c));
}

Result<GarbageCollectionResult, TindrelError> garbage_collect_files(const Index& index) {
  OMBRY_LOG(info, "tindrel::indexer::segment_updater", "Running garbage collection");
  Index copy = index;
  return copy.directory().garbage_collect([&copy] {
    std::set<std::string> living{"meta.json"};
    for (const auto& m : copy.inventory().all()) {
      auto files = m.list_files();
      living.insert(files.begin(), files.end());
    }
    return living;
  });
}

}  // namespace ombry::fulltext
