#include "fulltext/term_dictionary.h"

#include <algorithm>

#include "fulltext/vint.h"

namespace ombry::fulltext {

namespace {

constexpr uint32_t kDictVersion = 1;
constexpr uint32_t kDictTypeFst = 1;
constexpr uint32_t kDictTypeSstable = 2;

}  // namespace

Result<TermDictionaryBuilder, IoError> TermDictionaryBuilder::create(Write& out) {
  auto fst = FstBuilder::create(out);
  if (!fst.ok()) return err(fst.error().to_io());
  return TermDictionaryBuilder(out, std::move(fst).value());
}

Result<void, IoError> TermDictionaryBuilder::insert_key(std::span<const uint8_t> key) {
  auto r = fst_.insert(key, ord_);
  if (!r.ok()) return err(r.error().to_io());
  ++ord_;
  return {};
}

Result<void, IoError> TermDictionaryBuilder::finish() {
  auto r = fst_.finish();
  if (!r.ok()) return err(r.error().to_io());
  std::vector<uint8_t> store = store_.serialize_to_vec();
  append_u64_le(store, store.size());
  append_u32_le(store, kDictVersion);
  append_u32_le(store, kDictTypeFst);
  return out_->write_all(store);
}

const std::vector<uint8_t>& empty_term_dict_file() {
  static const std::vector<uint8_t> file = [] {
    std::vector<uint8_t> out = build_fst({}).value();
    TermInfoStoreWriter w;
    auto store = w.serialize_to_vec();
    out.insert(out.end(), store.begin(), store.end());
    append_u64_le(out, store.size());
    append_u32_le(out, kDictVersion);
    return out;
  }();
  return file;
}

TermDictionary TermDictionary::empty() {
  static const TermDictionary dict =
      open_inner(FileSlice::from_vec(empty_term_dict_file())).value();
  return dict;
}

Result<TermDictionary, IoError> TermDictionary::open(const FileSlice& file) {
  if (file.len() < 4) return err(fill_error());
  auto [type_slice, inner] = file.split_from_end(4);
  OwnedBytes tb = TRY(type_slice.read_bytes());
  if (tb.len() < 4) return err(fill_error());
  const uint32_t type = load_u32_le(tb.data());
  if (type == kDictTypeSstable) {
    return err(
        IoError::other("Unsupported dictionary type, compiled tindrel with Fst, but got "
                       "SSTable"));
  }
  if (type != kDictTypeFst) {
    return err(IoError::other("Unsupported dictionary type, found " + std::to_string(type)));
  }
  return open_inner(inner);
}

Result<TermDictionary, IoError> TermDictionary::open_inner(const FileSlice& inner) {
  if (inner.len() < 12) return err(fill_error());
  auto [footer, rest] = inner.split_from_end(12);
  OwnedBytes fb = TRY(footer.read_bytes());
  if (fb.len() < 12) return err(fill_error());
  const uint64_t store_size = load_u64_le(fb.data());
  const uint32_t version = load_u32_le(fb.data() + 8);
  if (version != kDictVersion) {
    return err(IoError::other("Unsupported fst version, expected " + std::to_string(kDictVersion) +
                              ", found " + std::to_string(version)));
  }
  if (store_size > rest.len()) {
    return err(IoError::invalid_data("term info store of " + std::to_string(store_size) +
                                     " bytes exceeds the dictionary of " +
                                     std::to_string(rest.len()) + " bytes"));
  }
  auto [store_slice, fst_slice] = rest.split_from_end(static_cast<size_t>(store_size));
  OwnedBytes image = TRY(fst_slice.read_bytes());
  auto fst = Fst::open(std::move(image));
  if (!fst.ok()) return err(IoError::invalid_data("Fst data is corrupted: " + fst.error().debug()));
  TermInfoStore store = TRY(TermInfoStore::open(store_slice));
  TermDictionary d;
  d.fst_ = std::make_shared<const Fst>(std::move(fst).value());
  d.store_ = std::make_shared<const TermInfoStore>(std::move(store));
  return d;
}

Result<std::optional<TermInfo>, IoError> TermDictionary::get(std::span<const uint8_t> key) const {
  auto ord = term_ord(key);
  if (!ord) return std::optional<TermInfo>();
  TermInfo info = TRY(term_info_from_ord(*ord));
  return std::optional<TermInfo>(info);
}

TermStreamer TermDictionary::stream(Bound min, Bound max, const Automaton* aut) const {
  return TermStreamer(*this, fst_->stream(std::move(min), std::move(max), aut));
}

bool TermStreamer::advance() {
  auto kv = stream_->next();
  if (!kv) return false;
  key_.assign(kv->first.begin(), kv->first.end());
  ord_ = kv->second;
  auto info = dict_.term_info_from_ord(ord_);
  if (!info.ok()) {
    error_ = info.error();
    return false;
  }
  info_ = *info;
  return true;
}

namespace {

// Boxes a term stream's FST stream for the union.
class StreamOutput final : public Streamer {
 public:
  explicit StreamOutput(std::unique_ptr<FstStream> s) : s_(std::move(s)) {}
  std::optional<std::pair<std::span<const uint8_t>, uint64_t>> next() override {
    return s_->next();
  }

 private:
  std::unique_ptr<FstStream> s_;
};

}  // namespace

TermMerger::TermMerger(std::vector<TermStreamer> inputs) {
  std::vector<std::unique_ptr<Streamer>> streams;
  for (auto& in : inputs) {
    dicts_.push_back(in.dict_);
    streams.push_back(std::make_unique<StreamOutput>(std::move(in.stream_)));
  }
  union_ = std::make_unique<FstUnion>(std::move(streams));
}

bool TermMerger::advance() {
  auto kv = union_->next();
  if (!kv) return false;
  key_.assign(kv->first.begin(), kv->first.end());
  current_.assign(kv->second.begin(), kv->second.end());
  std::sort(current_.begin(), current_.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  return true;
}

}  // namespace ombry::fulltext
