#include "core/format/msgpack.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/unicode.h"

namespace ombry_core::format::msgpack {

namespace {

std::size_t int_size(std::uint64_t u) {
  if (u <= 0x7F) return 1;
  if (u <= 0xFF) return 2;
  if (u <= 0xFFFF) return 3;
  if (u <= 0xFFFFFFFFu) return 5;
  return 9;
}

std::size_t neg_size(std::int64_t i) {
  if (i >= -32) return 1;
  if (i >= -128) return 2;
  if (i >= -32768) return 3;
  if (i >= std::numeric_limits<std::int32_t>::min()) return 5;
  return 9;
}

std::size_t str_header(std::size_t n) { return n <= 31 ? 1 : n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : 5; }
std::size_t bin_header(std::size_t n) { return n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : 5; }
std::size_t seq_header(std::size_t n) { return n <= 15 ? 1 : n <= 0xFFFF ? 3 : 5; }

std::size_t ext_header(std::size_t n) {
  switch (n) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
      return 2;
    default:
      return n <= 0xFF ? 3 : n <= 0xFFFF ? 4 : 6;
  }
}

std::uint8_t* put_be(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::uint8_t* put_uint(std::uint8_t* out, std::uint64_t u) {
  if (u <= 0x7F) {
    *out++ = static_cast<std::uint8_t>(u);
  } else if (u <= 0xFF) {
    *out++ = 0xCC;
    out = put_be(out, u, 1);
  } else if (u <= 0xFFFF) {
    *out++ = 0xCD;
    out = put_be(out, u, 2);
  } else if (u <= 0xFFFFFFFFu) {
    *out++ = 0xCE;
    out = put_be(out, u, 4);
  } else {
    *out++ = 0xCF;
    out = put_be(out, u, 8);
  }
  return out;
}

std::uint8_t* put_int(std::uint8_t* out, std::int64_t i) {
  if (i >= 0) return put_uint(out, static_cast<std::uint64_t>(i));
  auto u = static_cast<std::uint64_t>(i);
  if (i >= -32) {
    *out++ = static_cast<std::uint8_t>(u);
  } else if (i >= -128) {
    *out++ = 0xD0;
    out = put_be(out, u, 1);
  } else if (i >= -32768) {
    *out++ = 0xD1;
    out = put_be(out, u, 2);
  } else if (i >= std::numeric_limits<std::int32_t>::min()) {
    *out++ = 0xD2;
    out = put_be(out, u, 4);
  } else {
    *out++ = 0xD3;
    out = put_be(out, u, 8);
  }
  return out;
}

std::uint8_t* put_len(std::uint8_t* out, std::size_t n, std::uint8_t fix, std::uint8_t fix_max,
                      std::uint8_t m8, std::uint8_t m16, std::uint8_t m32) {
  if (fix != 0 && n <= fix_max) {
    *out++ = static_cast<std::uint8_t>(fix | n);
  } else if (m8 != 0 && n <= 0xFF) {
    *out++ = m8;
    out = put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    *out++ = m16;
    out = put_be(out, n, 2);
  } else {
    *out++ = m32;
    out = put_be(out, n, 4);
  }
  return out;
}

std::uint8_t* put_bytes(std::uint8_t* out, const void* data, std::size_t n) {
  if (n != 0) std::memcpy(out, data, n);
  return out + n;
}

}  // namespace

std::size_t encoded_size(const Value& value) {
  struct Visitor {
    std::size_t operator()(const Nil&) const { return 1; }
    std::size_t operator()(bool) const { return 1; }
    std::size_t operator()(std::uint64_t u) const { return int_size(u); }
    std::size_t operator()(std::int64_t i) const {
      return i >= 0 ? int_size(static_cast<std::uint64_t>(i)) : neg_size(i);
    }
    std::size_t operator()(float) const { return 5; }
    std::size_t operator()(double) const { return 9; }
    std::size_t operator()(const Str& s) const {
      return str_header(s.bytes.size()) + s.bytes.size();
    }
    std::size_t operator()(const Bin& b) const {
      return bin_header(b.bytes.size()) + b.bytes.size();
    }
    std::size_t operator()(const Array& a) const {
      std::size_t n = seq_header(a.size());
      for (const auto& e : a) n += encoded_size(e);
      return n;
    }
    std::size_t operator()(const Map& m) const {
      std::size_t n = seq_header(m.size());
      for (const auto& [k, v] : m) n += encoded_size(k) + encoded_size(v);
      return n;
    }
    std::size_t operator()(const Ext& e) const {
      return ext_header(e.bytes.size()) + e.bytes.size();
    }
  };
  return std::visit(Visitor{}, value.v);
}

std::uint8_t* encode_into(const Value& value, std::uint8_t* out) {
  struct Visitor {
    std::uint8_t* out;
    std::uint8_t* operator()(const Nil&) const {
      *out = 0xC0;
      return out + 1;
    }
    std::uint8_t* operator()(bool b) const {
      *out = b ? 0xC3 : 0xC2;
      return out + 1;
    }
    std::uint8_t* operator()(std::uint64_t u) const { return put_uint(out, u); }
    std::uint8_t* operator()(std::int64_t i) const { return put_int(out, i); }
    std::uint8_t* operator()(float f) const {
      *out = 0xCA;
      return put_be(out + 1, std::bit_cast<std::uint32_t>(f), 4);
    }
    std::uint8_t* operator()(double d) const {
      *out = 0xCB;
      return put_be(out + 1, std::bit_cast<std::uint64_t>(d), 8);
    }
    std::uint8_t* operator()(const Str& s) const {
      auto* p = put_len(out, s.bytes.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
      return put_bytes(p, s.bytes.data(), s.bytes.size());
    }
    std::uint8_t* operator()(const Bin& b) const {
      auto* p = put_len(out, b.bytes.size(), 0, 0, 0xC4, 0xC5, 0xC6);
      return put_bytes(p, b.bytes.data(), b.bytes.size());
    }
    std::uint8_t* operator()(const Array& a) const {
      auto* p = put_len(out, a.size(), 0x90, 15, 0, 0xDC, 0xDD);
      for (const auto& e : a) p = encode_into(e, p);
      return p;
    }
    std::uint8_t* operator()(const Map& m) const {
      auto* p = put_len(out, m.size(), 0x80, 15, 0, 0xDE, 0xDF);
      for (const auto& [k, v] : m) p = encode_into(v, encode_into(k, p));
      return p;
    }
    std::uint8_t* operator()(const Ext& e) const {
      std::size_t n = e.bytes.size();
      std::uint8_t* p = out;
      switch (n) {
        case 1:
          *p++ = 0xD4;
          break;
        case 2:
          *p++ = 0xD5;
          break;
        case 4:
          *p++ = 0xD6;
          break;
        case 8:
          *p++ = 0xD7;
          break;
        case 16:
          *p++ = 0xD8;
          break;
        default:
          p = put_len(p, n, 0, 0, 0xC7, 0xC8, 0xC9);
      }
      *p++ = static_cast<std::uint8_t>(e.type);
      return put_bytes(p, e.bytes.data(), n);
    }
  };
  return std::visit(Visitor{out}, value.v);
}

std::vector<std::uint8_t> encode(const Value& value) {
  std::vector<std::uint8_t> out(encoded_size(value));
  encode_into(value, out.data());
  return out;
}

namespace {

constexpr int kMaxDepth = 1024;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}
  std::size_t pos() const { return pos_; }

  ombry::Result<Value, std::string> value(int depth) {
    if (depth > kMaxDepth) return ombry::err(std::string("depth limit exceeded"));
    std::uint8_t m = TRY(u8());
    if (m <= 0x7F) return Value(static_cast<std::uint64_t>(m));
    if (m >= 0xE0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    if (m >= 0xA0 && m <= 0xBF) return str(m & 0x1F);
    if (m >= 0x90 && m <= 0x9F) return array(m & 0x0F, depth);
    if (m >= 0x80 && m <= 0x8F) return map(m & 0x0F, depth);
    switch (m) {
      case 0xC0:
        return Value(Nil{});
      case 0xC2:
        return Value(false);
      case 0xC3:
        return Value(true);
      case 0xC4:
        return bin(TRY(be(1)));
      case 0xC5:
        return bin(TRY(be(2)));
      case 0xC6:
        return bin(TRY(be(4)));
      case 0xC7:
        return ext(TRY(be(1)));
      case 0xC8:
        return ext(TRY(be(2)));
      case 0xC9:
        return ext(TRY(be(4)));
      case 0xCA:
        return Value(std::bit_cast<float>(static_cast<std::uint32_t>(TRY(be(4)))));
      case 0xCB:
        return Value(std::bit_cast<double>(TRY(be(8))));
      case 0xCC:
        return Value(TRY(be(1)));
      case 0xCD:
        return Value(TRY(be(2)));
      case 0xCE:
        return Value(TRY(be(4)));
      case 0xCF:
        return Value(TRY(be(8)));
      case 0xD0:
        return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(TRY(be(1)))));
      case 0xD1:
        return Value(static_cast<std::int64_t>(static_cast<std::int16_t>(TRY(be(2)))));
      case 0xD2:
        return Value(static_cast<std::int64_t>(static_cast<std::int32_t>(TRY(be(4)))));
      case 0xD3:
        return Value(static_cast<std::int64_t>(TRY(be(8))));
      case 0xD4:
        return ext(1);
      case 0xD5:
        return ext(2);
      case 0xD6:
        return ext(4);
      case 0xD7:
        return ext(8);
      case 0xD8:
        return ext(16);
      case 0xD9:
        return str(TRY(be(1)));
      case 0xDA:
        return str(TRY(be(2)));
      case 0xDB:
        return str(TRY(be(4)));
      case 0xDC:
        return array(TRY(be(2)), depth);
      case 0xDD:
        return array(TRY(be(4)), depth);
      case 0xDE:
        return map(TRY(be(2)), depth);
      case 0xDF:
        return map(TRY(be(4)), depth);
      default:
        return ombry::err(std::string("reserved marker 0xc1"));
    }
  }

 private:
  ombry::Result<std::uint8_t, std::string> u8() {
    if (pos_ >= b_.size()) return ombry::err(std::string("unexpected end of input"));
    return b_[pos_++];
  }
  ombry::Result<std::uint64_t, std::string> be(int bytes) {
    if (b_.size() - pos_ < static_cast<std::size_t>(bytes))
      return ombry::err(std::string("unexpected end of input"));
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  ombry::Result<std::span<const std::uint8_t>, std::string> take(std::uint64_t n) {
    if (b_.size() - pos_ < n) return ombry::err(std::string("unexpected end of input"));
    auto s = b_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  ombry::Result<Value, std::string> str(std::uint64_t n) {
    auto s = TRY(take(n));
    Str out;
    out.bytes.assign(reinterpret_cast<const char*>(s.data()), s.size());
    out.utf8 = unicode::is_valid_utf8(out.bytes);
    return Value(std::move(out));
  }
  ombry::Result<Value, std::string> bin(std::uint64_t n) {
    auto s = TRY(take(n));
    return Value(Bin{std::vector<std::uint8_t>(s.begin(), s.end())});
  }
  ombry::Result<Value, std::string> ext(std::uint64_t n) {
    auto type = static_cast<std::int8_t>(TRY(u8()));
    auto s = TRY(take(n));
    return Value(Ext{type, std::vector<std::uint8_t>(s.begin(), s.end())});
  }
  // Never reserves more elements than the remaining bytes could hold.
  ombry::Result<Value, std::string> array(std::uint64_t n, int depth) {
    Array out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, b_.size() - pos_)));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(TRY(value(depth + 1)));
    return Value(std::move(out));
  }
  ombry::Result<Value, std::string> map(std::uint64_t n, int depth) {
    Map out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, (b_.size() - pos_) / 2)));
    for (std::uint64_t i = 0; i < n; ++i) {
      Value k = TRY(value(depth + 1));
      Value v = TRY(value(depth + 1));
      out.emplace_back(std::move(k), std::move(v));
    }
    return Value(std::move(out));
  }

  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

ombry::Result<Value, std::string> decode(std::span<const std::uint8_t> bytes,
                                         std::size_t& consumed) {
  Reader r(bytes);
  Value v = TRY(r.value(1));
  consumed = r.pos();
  return v;
}

}  // namespace ombry_core::format::msgpack
