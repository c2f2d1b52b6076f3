#include "fulltext/fst.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

namespace {

constexpr uint64_t kVersion = 2;
constexpr uint64_t kEmptyAddr = 0;
constexpr uint64_t kNoAddr = 1;
constexpr uint64_t kDamaged = UINT64_MAX;

constexpr uint8_t kCommonInputs[63] = {
    116, 101, 47,  111, 97, 115, 114, 105, 112, 99,  110, 119, 46,  104, 108, 109,
    45,  100, 117, 48,  49, 50,  103, 61,  58,  98,  102, 51,  121, 53,  38,  95,
    52,  118, 57,  54,  55, 56,  107, 37,  63,  120, 67,  68,  65,  83,  70,  73,
    66,  69,  106, 80,  84, 122, 82,  78,  77,  43,  76,  79,  113, 72,  71};

struct CodeTable {
  uint8_t code_of[256] = {};
  constexpr CodeTable() {
    for (int i = 0; i < 63; ++i) code_of[kCommonInputs[i]] = static_cast<uint8_t>(i + 1);
  }
};
constexpr CodeTable kCodes;

uint8_t common_input(uint8_t code) { return kCommonInputs[code - 1]; }

uint8_t pack_width(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

void pack_into(std::vector<uint8_t>& out, uint64_t v, uint8_t width) {
  for (uint8_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t unpack_at(const uint8_t* p, uint8_t width) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

bool valid_utf8(std::span<const uint8_t> s) {
  return ombry::utf8::is_valid(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace

std::string display_key(std::span<const uint8_t> key) {
  if (valid_utf8(key)) return std::string(key.begin(), key.end());
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(key[i]);
  }
  return out + "]";
}

std::string FstError::text() const {
  switch (kind) {
    case Kind::UnsupportedVersion:
      return "Error opening FST: expected API version " + std::to_string(expected) +
             ", got API version " + std::to_string(got) +
             ".\nIt looks like the FST you're trying to open is either not an FST file or it\n"
             "was generated with a different version of the FST library. You'll either need\n"
             "to change the version of the FST library you're using, or re-generate the\nFST.";
    case Kind::NotAnFst:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::DuplicateKey:
      return "Error inserting duplicate key: " + display_key(key) + ".";
    case Kind::OutOfOrder:
      return "Error inserting out-of-order key: " + display_key(key) + ". (Previous key was " +
             display_key(previous) + ".) Keys must be\ninserted in lexicographic order.";
    case Kind::Io:
      return io ? io->message : std::string();
  }
  return {};
}

std::string FstError::debug() const {
  if (kind == Kind::Io) return "Io(" + (io ? io->debug() : std::string()) + ")";
  return "Fst(" + text() + ")";
}

IoError FstError::to_io() const {
  if (kind == Kind::Io && io) return IoError{IoErrorKind::Other, io->message};
  return IoError{IoErrorKind::Other, text()};
}

// ---------------------------------------------------------------- builder

namespace {

struct BTrans {
  uint8_t input;
  uint64_t output;
  uint64_t addr;
  bool operator==(const BTrans&) const = default;
};

struct BNode {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<BTrans> trans;
  bool operator==(const BNode&) const = default;
};

struct Unfinished {
  BNode node;
  bool has_last = false;
  uint8_t last_input = 0;
  uint64_t last_output = 0;
};

// Written nodes by content, so an equal node is written once: kLines lines
// of kCellsPerLine cells, most recently used first within a line, a line
// chosen by the node's hash. Which nodes are found depends on this exact
// shape (it decides the bytes of the image), so it stays fixed; but a line
// takes memory only once a node hashes to it, since most images (a query's
// term set) touch a few dozen lines of the ten thousand.
class Registry {
 public:
  static constexpr size_t kLines = 10000;
  static constexpr size_t kCellsPerLine = 2;

  // Returns the address of an equal node, or kNoAddr with `cell` set to the
  // cell that will record the node once written.
  uint64_t find(const BNode& node, size_t& cell) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
    mix(node.is_final ? 1 : 0);
    mix(node.final_output);
    for (const auto& t : node.trans) {
      mix(t.input);
      mix(t.output);
      mix(t.addr);
    }
    const size_t first = line_cells(static_cast<uint32_t>(h % kLines));
    for (size_t i = 0; i < kCellsPerLine; ++i) {
      auto& c = cells_[first + i];
      if (c.addr != kNoAddr && c.node == node) {
        uint64_t addr = c.addr;
        std::rotate(cells_.begin() + first, cells_.begin() + first + i,
                    cells_.begin() + first + i + 1);
        cell = first;
        return addr;
      }
    }
    size_t last = first + kCellsPerLine - 1;
    cells_[last].node = node;
    cells_[last].addr = kNoAddr;
    std::rotate(cells_.begin() + first, cells_.begin() + last, cells_.begin() + last + 1);
    cell = first;
    return kNoAddr;
  }
  void set_addr(size_t cell, uint64_t addr) { cells_[cell].addr = addr; }

 private:
  struct Cell {
    BNode node;
    uint64_t addr = kNoAddr;
  };

  // The index in cells_ of a line's first cell, its empty cells appended
  // on first use. slots_ is an open-addressed table of the touched lines
  // (line + 1, 0 when free), kept at most half full.
  size_t line_cells(uint32_t line) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = spread(line) & mask;; i = (i + 1) & mask) {
      if (slots_[i].line == line + 1) return slots_[i].first;
      if (slots_[i].line == 0) {
        slots_[i] = {line + 1, static_cast<uint32_t>(cells_.size())};
        ++used_;
        cells_.resize(cells_.size() + kCellsPerLine);
        return slots_[i].first;
      }
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.line == 0) continue;
      size_t i = spread(s.line - 1) & mask;
      while (slots_[i].line != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  static size_t spread(uint32_t line) { return (line * 0x9E3779B1u) >> 8; }

  struct Slot {
    uint32_t line = 0;
    uint32_t first = 0;
  };
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace

struct FstBuilder::Impl {
  Write* out;
  uint64_t written = 0;
  std::vector<Unfinished> stack;
  Registry registry;
  std::optional<std::vector<uint8_t>> last_key;
  uint64_t last_addr = kNoAddr;
  uint64_t len = 0;
  std::vector<uint8_t> buf;

  Result<void, FstError> emit(const std::vector<uint8_t>& bytes) {
    auto r = out->write_all(bytes);
    if (!r.ok()) return err(FstError{FstError::Kind::Io, 0, 0, {}, {}, r.error()});
    written += bytes.size();
    return {};
  }

  Result<uint64_t, FstError> compile(const BNode& node) {
    if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddr;
    size_t cell = 0;
    uint64_t found = registry.find(node, cell);
    if (found != kNoAddr) return found;
    if (node.trans.size() > 256) fatal("FST node with more than 256 transitions");
    const uint64_t start = written;
    buf.clear();
    if (!node.is_final && node.trans.size() == 1) {
      const auto& t = node.trans[0];
      uint8_t code = kCodes.code_of[t.input];
      if (t.output == 0 && t.addr == last_addr) {
        if (code == 0) buf.push_back(t.input);
        buf.push_back(static_cast<uint8_t>(0xC0 | code));
      } else {
        uint64_t delta = t.addr == kEmptyAddr ? 0 : start - t.addr;
        uint8_t tw = pack_width(delta);
        uint8_t ow = t.output == 0 ? 0 : pack_width(t.output);
        pack_into(buf, t.output, ow);
        pack_into(buf, delta, tw);
        buf.push_back(static_cast<uint8_t>((tw << 4) | ow));
        if (code == 0) buf.push_back(t.input);
        buf.push_back(static_cast<uint8_t>(0x80 | code));
      }
    } else {
      const size_t n = node.trans.size();
      uint8_t ow = 0;
      bool any_output = node.final_output != 0;
      for (const auto& t : node.trans) any_output |= t.output != 0;
      if (any_output) {
        ow = node.is_final ? pack_width(node.final_output) : 0;
        for (const auto& t : node.trans) ow = std::max(ow, pack_width(t.output));
      }
      uint8_t tw = 0;
      for (const auto& t : node.trans)
        tw = std::max(tw, pack_width(t.addr == kEmptyAddr ? 0 : start - t.addr));
      if (node.is_final && ow > 0) pack_into(buf, node.final_output, ow);
      if (ow > 0)
        for (size_t i = n; i-- > 0;) pack_into(buf, node.trans[i].output, ow);
      for (size_t i = n; i-- > 0;) {
        const auto& t = node.trans[i];
        pack_into(buf, t.addr == kEmptyAddr ? 0 : start - t.addr, tw);
      }
      for (size_t i = n; i-- > 0;) buf.push_back(node.trans[i].input);
      if (n > 32) {
        uint8_t index[256];
        std::memset(index, 255, sizeof index);
        for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<uint8_t>(i);
        buf.insert(buf.end(), index, index + 256);
      }
      buf.push_back(static_cast<uint8_t>((tw << 4) | ow));
      if (n == 0 || n >= 64) buf.push_back(n == 256 ? 1 : static_cast<uint8_t>(n));
      uint8_t state = node.is_final ? 0x40 : 0;
      if (n >= 1 && n <= 63) state |= static_cast<uint8_t>(n);
      buf.push_back(state);
    }
    TRY(emit(buf));
    last_addr = written - 1;
    registry.set_addr(cell, last_addr);
    return last_addr;
  }

  Result<void, FstError> compile_from(size_t depth) {
    uint64_t addr = kNoAddr;
    while (stack.size() > depth + 1) {
      Unfinished u = std::move(stack.back());
      stack.pop_back();
      if (addr == kNoAddr) {
        if (u.has_last) fatal("FST: deepest unfinished node has a pending transition");
      } else if (u.has_last) {
        u.node.trans.push_back({u.last_input, u.last_output, addr});
        u.has_last = false;
      }
      addr = TRY(compile(u.node));
      if (addr == kNoAddr) fatal("FST: compile gave no address");
    }
    auto& top = stack.back();
    if (top.has_last && addr != kNoAddr) {
      top.node.trans.push_back({top.last_input, top.last_output, addr});
      top.has_last = false;
    }
    return {};
  }
};

FstBuilder::FstBuilder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;
FstBuilder::~FstBuilder() = default;

Result<FstBuilder, FstError> FstBuilder::create(Write& out, uint64_t type_code) {
  auto impl = std::make_unique<Impl>();
  impl->out = &out;
  impl->stack.reserve(64);
  impl->stack.emplace_back();
  std::vector<uint8_t> header;
  append_u64_le(header, kVersion);
  append_u64_le(header, type_code);
  TRY(impl->emit(header));
  return FstBuilder(std::move(impl));
}

uint64_t FstBuilder::bytes_written() const { return impl_->written; }

Result<void, FstError> FstBuilder::insert(std::span<const uint8_t> key, uint64_t output) {
  Impl& b = *impl_;
  if (b.last_key) {
    std::span<const uint8_t> last(*b.last_key);
    auto c =
        std::lexicographical_compare_three_way(key.begin(), key.end(), last.begin(), last.end());
    if (c == 0) {
      return err(FstError{FstError::Kind::DuplicateKey, 0, 0, {key.begin(), key.end()}, {}, {}});
    }
    if (c < 0) {
      return err(
          FstError{FstError::Kind::OutOfOrder, 0, 0, {key.begin(), key.end()}, *b.last_key, {}});
    }
    b.last_key->assign(key.begin(), key.end());
  } else {
    b.last_key.emplace(key.begin(), key.end());
  }
  if (key.empty()) {
    b.len = 1;
    b.stack[0].node.is_final = true;
    b.stack[0].node.final_output = output;
    return {};
  }
  // Longest common prefix with the pending path, pushing outputs rootwards.
  size_t i = 0;
  while (i < key.size() && i < b.stack.size()) {
    auto& u = b.stack[i];
    if (!u.has_last || u.last_input != key[i]) break;
    uint64_t common = std::min(u.last_output, output);
    uint64_t excess = u.last_output - common;
    u.last_output = common;
    output -= common;
    if (excess > 0 && i + 1 < b.stack.size()) {
      auto& next = b.stack[i + 1];
      if (next.node.is_final) next.node.final_output += excess;
      for (auto& t : next.node.trans) t.output += excess;
      if (next.has_last) next.last_output += excess;
    }
    ++i;
  }
  if (i == key.size()) {
    if (output != 0) fatal("FST: whole key matched with output left");
    return {};
  }
  b.len += 1;
  TRY(b.compile_from(i));
  auto& top = b.stack.back();
  if (top.has_last) fatal("FST: top node already has a pending transition");
  top.has_last = true;
  top.last_input = key[i];
  top.last_output = output;
  for (size_t k = i + 1; k < key.size(); ++k) {
    Unfinished u;
    u.has_last = true;
    u.last_input = key[k];
    b.stack.push_back(std::move(u));
  }
  Unfinished leaf;
  leaf.node.is_final = true;
  b.stack.push_back(std::move(leaf));
  return {};
}

Result<void, FstError> FstBuilder::finish() {
  Impl& b = *impl_;
  TRY(b.compile_from(0));
  if (b.stack.size() != 1) fatal("assertion `left == right` failed: unfinished stack length");
  if (b.stack[0].has_last) fatal("FST: root has a pending transition");
  BNode root = std::move(b.stack[0].node);
  b.stack.clear();
  uint64_t root_addr = TRY(b.compile(root));
  std::vector<uint8_t> trailer;
  append_u64_le(trailer, b.len);
  append_u64_le(trailer, root_addr);
  TRY(b.emit(trailer));
  auto f = b.out->flush();
  if (!f.ok()) return err(FstError{FstError::Kind::Io, 0, 0, {}, {}, f.error()});
  return {};
}

Result<std::vector<uint8_t>, FstError> build_fst(
    const std::vector<std::pair<std::string, uint64_t>>& sorted) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  auto b = TRY(FstBuilder::create(w));
  for (const auto& [k, v] : sorted) {
    TRY(b.insert({reinterpret_cast<const uint8_t*>(k.data()), k.size()}, v));
  }
  TRY(b.finish());
  return out;
}

// ---------------------------------------------------------------- reader

Result<Fst, FstError> Fst::open(OwnedBytes image) {
  if (image.len() < 32) return err(FstError{FstError::Kind::NotAnFst, 0, 0, {}, {}, {}});
  Fst f;
  f.version_ = load_u64_le(image.data());
  if (f.version_ != 1 && f.version_ != 2) {
    return err(FstError{FstError::Kind::UnsupportedVersion, kVersion, f.version_, {}, {}, {}});
  }
  f.type_ = load_u64_le(image.data() + 8);
  f.num_keys_ = load_u64_le(image.data() + image.len() - 16);
  f.root_ = load_u64_le(image.data() + image.len() - 8);
  if (f.root_ == 0 && image.len() != 32) {
    return err(FstError{FstError::Kind::NotAnFst, 0, 0, {}, {}, {}});
  }
  f.data_ = std::move(image);
  return f;
}

std::optional<Fst::Node> Fst::node(uint64_t addr) const {
  Node n;
  n.addr = addr;
  if (addr == kEmptyAddr) {
    n.kind = Node::Kind::Empty;
    n.is_final = true;
    return n;
  }
  const uint8_t* d = data_.data();
  // Nodes lie between the 16-byte header and the 16-byte trailer.
  const uint64_t lo = 16;
  if (addr < lo || addr >= data_.len() - 16) return std::nullopt;
  const uint8_t state = d[addr];
  auto below = [&](uint64_t pos, uint64_t k) -> std::optional<uint64_t> {
    if (pos < lo + k) return std::nullopt;
    return pos - k;
  };
  switch (state >> 6) {
    case 3: {
      n.kind = Node::Kind::OneTransNext;
      n.ntrans = 1;
      uint8_t code = state & 0x3f;
      uint64_t start = addr;
      if (code == 0) {
        auto p = below(addr, 1);
        if (!p) return std::nullopt;
        n.single_input = d[*p];
        start = *p;
      } else {
        n.single_input = common_input(code);
      }
      n.start = start;
      return n;
    }
    case 2: {
      n.kind = Node::Kind::OneTrans;
      n.ntrans = 1;
      uint8_t code = state & 0x3f;
      uint64_t pos = addr;
      if (code == 0) {
        auto p = below(addr, 1);
        if (!p) return std::nullopt;
        n.single_input = d[*p];
        pos = *p;
      } else {
        n.single_input = common_input(code);
      }
      auto pack_pos = below(pos, 1);
      if (!pack_pos) return std::nullopt;
      n.t = d[*pack_pos] >> 4;
      n.o = d[*pack_pos] & 0x0f;
      if (n.t > 8 || n.o > 8) return std::nullopt;
      auto del = below(*pack_pos, n.t);
      if (!del) return std::nullopt;
      auto out = below(*del, n.o);
      if (!out) return std::nullopt;
      n.single_delta = unpack_at(d + *del, n.t);
      n.single_output = unpack_at(d + *out, n.o);
      n.start = *out;
      return n;
    }
    default: {
      n.kind = Node::Kind::AnyTrans;
      n.is_final = (state & 0x40) != 0;
      uint32_t count = state & 0x3f;
      uint64_t pack_pos;
      if (count == 0) {
        auto p = below(addr, 1);
        if (!p) return std::nullopt;
        count = d[*p] == 1 ? 256 : d[*p];
        auto pp = below(*p, 1);
        if (!pp) return std::nullopt;
        pack_pos = *pp;
      } else {
        auto pp = below(addr, 1);
        if (!pp) return std::nullopt;
        pack_pos = *pp;
      }
      n.ntrans = count;
      n.t = d[pack_pos] >> 4;
      n.o = d[pack_pos] & 0x0f;
      if (n.t > 8 || n.o > 8) return std::nullopt;
      uint64_t in_end = pack_pos;
      n.has_index = version_ >= 2 && count > 32;
      if (n.has_index) {
        auto p = below(pack_pos, 256);
        if (!p) return std::nullopt;
        n.index_start = *p;
        in_end = *p;
      }
      auto in = below(in_end, count);
      if (!in) return std::nullopt;
      n.in_start = *in;
      auto del = below(*in, static_cast<uint64_t>(count) * n.t);
      if (!del) return std::nullopt;
      n.del_start = *del;
      auto out = below(*del, static_cast<uint64_t>(count) * n.o);
      if (!out) return std::nullopt;
      n.out_start = *out;
      n.start = *out;
      if (n.is_final && n.o > 0) {
        auto f = below(*out, n.o);
        if (!f) return std::nullopt;
        n.final_output = unpack_at(d + *f, n.o);
        n.start = *f;
      }
      return n;
    }
  }
}

uint8_t Fst::Node::input(const uint8_t* data, uint32_t i) const {
  if (kind == Kind::AnyTrans) return data[in_start + (ntrans - 1 - i)];
  return single_input;
}

Fst::Node::Trans Fst::Node::transition(const uint8_t* data, uint32_t i) const {
  auto target = [&](uint64_t delta) -> uint64_t {
    if (delta == 0) return kEmptyAddr;
    // A real node lies at 16 or above; anything lower is damage.
    return delta > start || start - delta < 16 ? kDamaged : start - delta;
  };
  switch (kind) {
    case Kind::OneTransNext:
      return {single_input, 0, start >= 17 ? start - 1 : kDamaged};
    case Kind::OneTrans:
      return {single_input, single_output, target(single_delta)};
    case Kind::AnyTrans: {
      uint32_t k = ntrans - 1 - i;
      uint64_t out = o ? unpack_at(data + out_start + static_cast<uint64_t>(k) * o, o) : 0;
      uint64_t delta = unpack_at(data + del_start + static_cast<uint64_t>(k) * t, t);
      return {data[in_start + k], out, target(delta)};
    }
    case Kind::Empty:
      break;
  }
  return {0, 0, kDamaged};
}

std::optional<uint32_t> Fst::Node::find_input(const uint8_t* data, uint8_t b) const {
  switch (kind) {
    case Kind::Empty:
      return std::nullopt;
    case Kind::OneTransNext:
    case Kind::OneTrans:
      if (single_input == b) return 0u;
      return std::nullopt;
    case Kind::AnyTrans:
      if (has_index) {
        uint8_t i = data[index_start + b];
        if (i < ntrans && input(data, i) == b) return i;
        return std::nullopt;
      }
      for (uint32_t i = 0; i < ntrans; ++i)
        if (input(data, i) == b) return i;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> Fst::get(std::span<const uint8_t> key) const {
  auto n = node(root_);
  if (!n) return std::nullopt;
  uint64_t out = 0;
  const uint8_t* d = data_.data();
  for (uint8_t b : key) {
    auto i = n->find_input(d, b);
    if (!i) return std::nullopt;
    auto t = n->transition(d, *i);
    out += t.output;
    n = node(t.addr);
    if (!n) return std::nullopt;
  }
  if (!n->is_final) return std::nullopt;
  return out + n->final_output;
}

std::optional<uint64_t> Fst::empty_final_output() const {
  if (root_ == kEmptyAddr) return 0;
  auto n = node(root_);
  if (n && n->kind == Node::Kind::AnyTrans && n->is_final) return n->final_output;
  return std::nullopt;
}

std::unique_ptr<FstStream> Fst::stream(Bound min, Bound max, const Automaton* automaton) const {
  return std::unique_ptr<FstStream>(
      new FstStream(*this, std::move(min), std::move(max), automaton));
}

// ---------------------------------------------------------------- streams

FstStream::FstStream(const Fst& fst, Bound min, Bound max, const Automaton* aut)
    : fst_(fst), aut_(aut ? aut : &always_), max_(std::move(max)) {
  key_.reserve(128);
  bool min_admits =
      min.kind == Bound::Kind::Unbounded || (min.kind == Bound::Kind::Included && min.key.empty());
  bool max_admits = !(max_.kind == Bound::Kind::Excluded && max_.key.empty());
  if (min_admits && max_admits && aut_->is_match(aut_->start())) {
    empty_output_ = fst_.empty_final_output();
  }
  seek_min(min);
}

void FstStream::seek_min(const Bound& min) {
  auto root = fst_.node(fst_.root_addr());
  if (!root) {
    damaged_ = true;
    return;
  }
  if (min.kind == Bound::Kind::Unbounded || min.key.empty()) {
    stack_.push_back({*root, 0, 0, aut_->start()});
    return;
  }
  const uint8_t* d = fst_.bytes().data();
  Fst::Node node = *root;
  uint64_t out = 0;
  Automaton::State aut = aut_->start();
  for (uint8_t b : min.key) {
    auto i = node.find_input(d, b);
    if (i) {
      auto t = node.transition(d, *i);
      stack_.push_back({node, *i + 1, out, aut});
      key_.push_back(b);
      out += t.output;
      aut = aut_->accept(aut, b);
      auto next = fst_.node(t.addr);
      if (!next) {
        damaged_ = true;
        stack_.clear();
        return;
      }
      node = *next;
    } else {
      uint32_t pos = 0;
      while (pos < node.ntrans && node.input(d, pos) <= b) ++pos;
      stack_.push_back({node, pos, out, aut});
      return;
    }
  }
  if (min.kind == Bound::Kind::Included) {
    stack_.back().trans -= 1;
    key_.pop_back();
  } else {
    stack_.push_back({node, 0, out, aut});
  }
}

bool FstStream::exceeded() const {
  auto cmp = [&] {
    return std::lexicographical_compare_three_way(key_.begin(), key_.end(), max_.key.begin(),
                                                  max_.key.end());
  };
  switch (max_.kind) {
    case Bound::Kind::Unbounded:
      return false;
    case Bound::Kind::Included:
      return cmp() > 0;
    case Bound::Kind::Excluded:
      return cmp() >= 0;
  }
  return false;
}

std::optional<std::pair<std::span<const uint8_t>, uint64_t>> FstStream::next() {
  if (empty_output_) {
    uint64_t v = *empty_output_;
    empty_output_.reset();
    return std::pair<std::span<const uint8_t>, uint64_t>{std::span<const uint8_t>(), v};
  }
  const uint8_t* d = fst_.bytes().data();
  while (!stack_.empty()) {
    State s = stack_.back();
    stack_.pop_back();
    if (s.trans >= s.node.ntrans || !aut_->is_alive(s.aut)) {
      if (!stack_.empty() && !key_.empty()) key_.pop_back();
      continue;
    }
    auto t = s.node.transition(d, s.trans);
    auto child = fst_.node(t.addr);
    if (!child) {
      damaged_ = true;
      stack_.clear();
      return std::nullopt;
    }
    uint64_t out = s.out + t.output;
    Automaton::State next_aut = aut_->accept(s.aut, t.input);
    s.trans += 1;
    stack_.push_back(s);
    key_.push_back(t.input);
    stack_.push_back({*child, 0, out, next_aut});
    if (exceeded()) {
      stack_.clear();
      return std::nullopt;
    }
    if (child->is_final && aut_->is_match(next_aut)) {
      return std::pair<std::span<const uint8_t>, uint64_t>{key_, out + child->final_output};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- union

namespace {
template <class S>
bool slot_greater(const S& a, const S& b) {
  auto c = std::lexicographical_compare_three_way(a.key.begin(), a.key.end(), b.key.begin(),
                                                  b.key.end());
  if (c != 0) return c > 0;
  return a.output > b.output;
}
}  // namespace

FstUnion::FstUnion(std::vector<std::unique_ptr<Streamer>> streams) : streams_(std::move(streams)) {
  for (size_t i = 0; i < streams_.size(); ++i) refill(Slot{i, {}, 0});
}

void FstUnion::refill(Slot slot) {
  auto kv = streams_[slot.index]->next();
  if (!kv) return;
  slot.key.assign(kv->first.begin(), kv->first.end());
  slot.output = kv->second;
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), slot_greater<Slot>);
}

std::optional<std::pair<std::span<const uint8_t>, std::span<const FstUnion::IndexedValue>>>
FstUnion::next() {
  if (current_) {
    Slot s = std::move(*current_);
    current_.reset();
    refill(std::move(s));
  }
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), slot_greater<Slot>);
  current_ = std::move(heap_.back());
  heap_.pop_back();
  values_.clear();
  values_.push_back({current_->index, current_->output});
  while (!heap_.empty() && heap_.front().key == current_->key) {
    std::pop_heap(heap_.begin(), heap_.end(), slot_greater<Slot>);
    Slot s = std::move(heap_.back());
    heap_.pop_back();
    values_.push_back({s.index, s.output});
    refill(std::move(s));
  }
  return std::pair<std::span<const uint8_t>, std::span<const IndexedValue>>{current_->key, values_};
}

}  // namespace ombry::fulltext
