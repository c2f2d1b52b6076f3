#include "engine/core/json/vtab.h"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/json/functions.h"

namespace qorda_core::json {

namespace {

using types::Value;

constexpr std::size_t kColJson = 8;
constexpr std::size_t kColRoot = 9;

// One produced row: the element's place in the walked document, its key
// and its paths. The document is kept once in the cursor, and so are the
// paths: a row's fullkey is a stretch of the cursor's path text, and its
// path is always a prefix of its fullkey.
struct Row {
  enum class Key : std::uint8_t { None, Index, Member, Root };
  std::size_t pos = 0;
  std::int64_t id = 0;
  std::optional<std::int64_t> parent;
  Key key = Key::None;
  std::int64_t index = 0;   // Key::Index
  std::size_t key_pos = 0;  // Key::Member: the member's key element
  std::size_t fullkey = 0;  // offset in the cursor's path text
  std::size_t fullkey_len = 0;
  std::size_t path_len = 0;
};

// The member key as json_each shows it: the rendered string without its
// quotes, \" read as ".
std::string key_text(const std::string& rendered) {
  std::string inner = rendered.size() >= 2 ? rendered.substr(1, rendered.size() - 2) : rendered;
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else {
      out.push_back(inner[i]);
    }
  }
  return out;
}

std::string key_segment(const std::string& rendered) {
  const std::string inner = rendered.substr(1, rendered.size() - 2);
  if (inner.find_first_of(" \"._") == std::string::npos && !inner.empty()) return "." + inner;
  return "." + rendered;
}

// A key that renders as itself in quotes: printable ASCII without a quote
// or a backslash, in a plain string element.
bool renders_as_is(ElementType t, std::string_view raw) {
  if (t != ElementType::Text) return false;
  for (char c : raw) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

class JsonEachCursor final : public vtab::InternalVirtualTableCursor {
 public:
  explicit JsonEachCursor(bool recursive) : recursive_(recursive) {}

  VResult<bool> next() override {
    if (stepping_) return step();
    ++at_;
    return at_ < rows_.size();
  }
  std::int64_t rowid() const override {
    const Row* r = current();
    return r ? r->id : 0;
  }

  VResult<Value> column(std::size_t column) const override {
    const Row* cur = current();
    if (!cur) return Value::null();
    const Row& r = *cur;
    switch (column) {
      case 0:
        switch (r.key) {
          case Row::Key::Index:
            return Value::integer(r.index);
          case Row::Key::Member:
            return Value::text(TRY(member_key(r.key_pos)));
          case Row::Key::Root:
            if (root_index_key_) return Value::integer(*root_index_key_);
            if (root_text_key_) return Value::text(*root_text_key_);
            return Value::null();
          case Row::Key::None:
            return Value::null();
        }
        return Value::null();
      case 1: {
        const JsonbHeader h = TRY(header_at(r.pos));
        if (h.type == ElementType::Array || h.type == ElementType::Object) {
          return Value::text(TRY(to_text(doc_, r.pos)), types::TextSubtype::Json);
        }
        return atom(r.pos);
      }
      case 2: {
        const JsonbHeader h = TRY(header_at(r.pos));
        return Value::constant_text(sql_type_name(h.type));
      }
      case 3: {
        const JsonbHeader h = TRY(header_at(r.pos));
        if (h.type == ElementType::Array || h.type == ElementType::Object) return Value::null();
        return atom(r.pos);
      }
      case 4:
        return Value::integer(r.id);
      case 5:
        return r.parent ? Value::integer(*r.parent) : Value::null();
      case 6:
        if (stepping_) {
          // The root text and this child's step, made only when asked.
          std::string full = paths_;
          TRY(append_step(full, doc_, r));
          return Value::text(std::move(full));
        }
        return Value::text(std::string(std::string_view(paths_).substr(r.fullkey, r.fullkey_len)));
      case 7:
        if (stepping_) return Value::text(paths_);
        return Value::text(std::string(std::string_view(paths_).substr(r.fullkey, r.path_len)));
      // The hidden columns give back the arguments: a constraint the
      // arguments did not become (root IS NULL) is then checked against
      // what the scan used, not against a NULL that always matches.
      case kColJson:
        return json_arg_;
      case kColRoot:
        return Value::text(root_arg_);
      default:
        return Value::null();
    }
  }

  VResult<bool> filter(std::span<const Value> args, std::optional<std::string_view>,
                       std::int32_t) override {
    rows_.clear();
    at_ = 0;
    stepping_ = false;
    has_row_ = false;
    doc_.clear();
    paths_.clear();
    root_index_key_.reset();
    root_text_key_.reset();
    if (args.empty()) return false;
    json_arg_ = args[0];
    root_arg_ = "$";
    std::string root = "$";
    std::optional<JsonPath> path;
    if (args.size() >= 2) {
      if (!args[1].is_text()) {
        return ombry::err(VarloError::invalid_argument("root path should be text"));
      }
      root = std::string(args[1].as_text().value());
      if (recursive_ && root.find("[#-") != std::string::npos) {
        return ombry::err(VarloError::invalid_argument(
            "Json paths with negative indices in json_tree are not supported yet"));
      }
      path = TRY(parse_path(root));
      root_arg_ = root;
    }
    Bytes whole = TRY(to_jsonb(args[0].as_ref(), ConvertMode::Document));
    std::size_t start = 0;
    if (path) {
      auto at = find(whole, *path);
      if (!at) return false;
      start = *at;
      const PathElement& last = path->elements.back();
      if (last.kind == PathElement::Kind::Key) root_text_key_ = last.key;
      if (last.kind == PathElement::Kind::Index && last.has_index) root_index_key_ = last.index;
    }
    auto h = TRY(read_element(whole, start, whole.size()));
    if (start == 0 && h.total() == whole.size()) {
      doc_ = std::move(whole);
    } else {
      doc_.assign(whole.begin() + static_cast<std::ptrdiff_t>(start),
                  whole.begin() + static_cast<std::ptrdiff_t>(start + h.total()));
    }
    // The container path of the root: the root text without its last step.
    const std::string parent_path =
        path && path->elements.size() > 1 ? root.substr(0, last_step_start(root)) : root;
    const bool container = h.type == ElementType::Array || h.type == ElementType::Object;
    std::int64_t counter = 0;
    // The root's own row: its fullkey is the root text, its path the root
    // text without its last step (json_tree) or the whole text (json_each).
    paths_ = root;
    Row top;
    top.fullkey_len = root.size();
    top.path_len = root.size();
    if (!container) {
      top.id = 1;
      if (recursive_) {
        top.path_len = parent_path.size();
        top.key = Row::Key::Root;
      }
      rows_.push_back(top);
      return true;
    }
    if (recursive_) {
      top.id = 0;
      top.key = Row::Key::Root;
      top.path_len = parent_path.size();
      rows_.push_back(top);
    }
    if (!recursive_) {
      // One level: the children are read one step at a time, as the scan
      // asks for them, with no row list.
      stepping_ = true;
      obj_ = h.type == ElementType::Object;
      next_ = h.header_len;
      end_ = h.total();
      cur_ = Row{};
      return step();
    }
    std::string buf = root;
    TRY(walk(0, buf, 0, counter, 0));
    return !rows_.empty();
  }

 private:
  static std::size_t last_step_start(const std::string& root) {
    // Steps begin with '.' or '[' outside quotes.
    std::size_t last = root.size();
    bool quoted = false;
    for (std::size_t i = 1; i < root.size(); ++i) {
      const char c = root[i];
      if (c == '\\' && quoted) {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (!quoted && (c == '.' || c == '[')) last = i;
    }
    return last;
  }

  // The step from a container to the child of `r`: "[i]", or ".key" with
  // the key quoted when it needs it.
  static VResult<void> append_step(std::string& buf, View doc, const Row& r) {
    if (r.key == Row::Key::Index) {
      buf += '[';
      char digits[24];
      auto d = std::to_chars(digits, digits + sizeof(digits), r.index);
      buf.append(digits, d.ptr);
      buf += ']';
      return {};
    }
    const auto kh = TRY(read_element(doc, r.key_pos, doc.size()));
    const std::string_view raw(
        reinterpret_cast<const char*>(doc.data() + r.key_pos) + kh.header_len, kh.payload);
    if (renders_as_is(kh.type, raw)) {
      const bool bare = !raw.empty() && raw.find_first_of(" \"._") == std::string::npos;
      buf += bare ? "." : ".\"";
      buf += raw;
      if (!bare) buf += '"';
      return {};
    }
    buf += key_segment(TRY(to_text(doc, r.key_pos)));
    return {};
  }

  const Row* current() const {
    if (stepping_) return has_row_ ? &cur_ : nullptr;
    return at_ < rows_.size() ? &rows_[at_] : nullptr;
  }

  // json_each's next child of the walked container, as walk() reads it: a
  // member key that is no text or a child that does not fit ends the scan.
  bool step() {
    has_row_ = false;
    std::size_t p = next_;
    if (p >= end_) return false;
    Row r;
    if (obj_) {
      JsonbHeader kh;
      if (!peek_element(doc_, p, end_, kh) || !is_text_type(kh.type)) return false;
      r.key = Row::Key::Member;
      r.key_pos = p;
      p += kh.total();
    } else {
      r.key = Row::Key::Index;
      r.index = cur_.id;  // the children so far
    }
    JsonbHeader vh;
    if (!peek_element(doc_, p, end_, vh)) return false;
    r.pos = p;
    r.id = cur_.id + 1;
    cur_ = r;
    next_ = p + vh.total();
    has_row_ = true;
    return true;
  }

  // The children of the container at `pos` as rows, and (json_tree) their
  // descendants after each.
  VResult<void> walk(std::size_t pos, std::string& buf, std::int64_t parent_id,
                     std::int64_t& counter, int depth) {
    if (depth >= kMaxBlobDepth) return ombry::err(VarloError::parse("malformed JSON"));
    auto h = TRY(read_element(doc_, pos, doc_.size()));
    const bool obj = h.type == ElementType::Object;
    std::size_t p = pos + h.header_len;
    const std::size_t end = pos + h.total();
    const std::size_t container_path_len = buf.size();
    std::int64_t index = 0;
    while (p < end) {
      Row r;
      std::size_t seg = buf.size();
      if (obj) {
        JsonbHeader kh;
        if (!peek_element(doc_, p, end, kh) || !is_text_type(kh.type)) break;
        r.key = Row::Key::Member;
        r.key_pos = p;
        p += kh.total();
      } else {
        r.key = Row::Key::Index;
        r.index = index;
      }
      TRY(append_step(buf, doc_, r));
      JsonbHeader vh;
      if (!peek_element(doc_, p, end, vh)) {
        buf.resize(seg);
        break;
      }
      ++counter;
      r.pos = p;
      r.id = counter;
      if (recursive_) r.parent = parent_id;
      r.fullkey = paths_.size();
      r.fullkey_len = buf.size();
      r.path_len = container_path_len;
      paths_ += buf;
      rows_.push_back(r);
      const auto t = vh.type;
      if (recursive_ && (t == ElementType::Array || t == ElementType::Object)) {
        TRY(walk(p, buf, counter, counter, depth + 1));
      }
      buf.resize(seg);
      p += vh.total();
      ++index;
    }
    ++counter;
    return {};
  }

  VResult<Value> atom(std::size_t pos) const { return typed_value(doc_, pos); }

  // The header of the element at `pos` of the walked document.
  VResult<JsonbHeader> header_at(std::size_t pos) const {
    JsonbHeader h;
    if (peek_element(doc_, pos, doc_.size(), h)) return h;
    return read_element(doc_, pos, doc_.size());
  }

  // The key column of a member: its key as rendered, without the quotes.
  VResult<std::string> member_key(std::size_t key_pos) const {
    auto kh = TRY(read_element(doc_, key_pos, doc_.size()));
    const std::string_view raw(reinterpret_cast<const char*>(doc_.data() + key_pos) + kh.header_len,
                               kh.payload);
    if (renders_as_is(kh.type, raw)) return std::string(raw);
    return key_text(TRY(to_text(doc_, key_pos)));
  }

  bool recursive_;
  Value json_arg_;
  std::string root_arg_ = "$";
  Bytes doc_;
  std::vector<Row> rows_;
  // The fullkey of every row, one after another.
  std::string paths_;
  std::optional<std::int64_t> root_index_key_;
  std::optional<std::string> root_text_key_;
  std::size_t at_ = 0;
  // json_each over a container: the current child and where the next one
  // starts, read one step at a time; the row list stays empty.
  bool stepping_ = false;
  bool obj_ = false;
  bool has_row_ = false;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  Row cur_;
};

class JsonVirtualTable final : public vtab::InternalVirtualTable {
 public:
  explicit JsonVirtualTable(bool recursive) : recursive_(recursive) {}
  std::string debug() const override { return "JsonEachVirtualTable"; }
  std::string name() const override { return recursive_ ? "json_tree" : "json_each"; }
  VResult<std::unique_ptr<vtab::InternalVirtualTableCursor>> open(vtab::VTabHost&) const override {
    return std::unique_ptr<vtab::InternalVirtualTableCursor>(
        std::make_unique<JsonEachCursor>(recursive_));
  }
  vtab::BestIndexResult best_index(std::span<const vtab::ConstraintInfo> constraints,
                                   std::span<const vtab::OrderByInfo>) const override {
    qorda_ext::types::IndexInfo info;
    info.constraint_usages.resize(constraints.size());
    std::optional<std::size_t> json_c;
    std::optional<std::size_t> root_c;
    bool json_seen = false;
    bool root_seen = false;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      const auto& c = constraints[i];
      if (c.op != vtab::kConstraintOpEq) continue;
      if (static_cast<std::size_t>(c.column_index) == kColJson) {
        json_seen = true;
        if (c.usable) json_c = i;
      } else if (static_cast<std::size_t>(c.column_index) == kColRoot) {
        root_seen = true;
        if (c.usable) root_c = i;
      }
    }
    if ((json_seen && !json_c) || (root_seen && !root_c)) {
      return qorda_ext::types::ResultCode::ConstraintViolation;
    }
    if (json_c) {
      info.constraint_usages[*json_c].has_argv_index = 1;
      info.constraint_usages[*json_c].argv_index = 1;
      info.constraint_usages[*json_c].omit = true;
      if (root_c) {
        info.constraint_usages[*root_c].has_argv_index = 1;
        info.constraint_usages[*root_c].argv_index = 2;
        info.constraint_usages[*root_c].omit = true;
      }
    }
    info.estimated_cost = json_c ? 1.0 : std::numeric_limits<double>::max();
    info.estimated_rows = 25;
    info.idx_num = -1;
    return info;
  }
  std::string sql() const override {
    return "CREATE TABLE x(\n"
           "    key ANY,             -- key for current element relative to its parent\n"
           "    value ANY,           -- value for the current element\n"
           "    type TEXT,           -- 'object','array','string','integer', etc.\n"
           "    atom ANY,            -- value for primitive types, null for array & object\n"
           "    id INTEGER,          -- integer ID for this element\n"
           "    parent INTEGER,      -- integer ID for the parent of this element\n"
           "    fullkey TEXT,        -- full path describing the current element\n"
           "    path TEXT,           -- path to the container of the current row\n"
           "    json JSON HIDDEN,    -- 1st input parameter: the raw JSON\n"
           "    root TEXT HIDDEN     -- 2nd input parameter: the PATH at which to start\n"
           ");";
  }

 private:
  bool recursive_;
};

}  // namespace

std::unique_ptr<vtab::InternalVirtualTable> make_json_virtual_table(bool recursive) {
  return std::make_unique<JsonVirtualTable>(recursive);
}

}  // namespace qorda_core::json
