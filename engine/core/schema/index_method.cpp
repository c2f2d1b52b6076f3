// The WITH parameters of an index method and the configuration's debug
// form.
#include "engine/core/schema/index_method.h"

#include "engine/core/numeric/numeric.h"

namespace qorda_core::schema {

namespace {

std::optional<types::Value> index_method_literal_value(const ast::Literal& lit) {
  using K = ast::Literal::Kind;
  switch (lit.kind) {
    case K::Numeric: {
      const auto f = numeric::str_to_f64(lit.text);
      if (!f) return types::Value::integer(0);
      if (f->form == numeric::NumericTextForm::Integer ||
          f->form == numeric::NumericTextForm::IntegerPrefix) {
        const auto i = numeric::str_to_i64_checked(lit.text);
        if (!i.overflow) return types::Value::integer(i.value);
      }
      return types::Value::from_f64(f->value);
    }
    case K::String:
      // As the parser keeps it: the quotes stay.
      return types::Value::text(lit.text);
    case K::Blob: {
      auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        return static_cast<std::uint8_t>(c - 'A' + 10);
      };
      types::Blob bytes;
      for (std::size_t i = 0; i + 1 < lit.text.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(nibble(lit.text[i]) << 4 | nibble(lit.text[i + 1])));
      }
      return types::Value::blob(std::move(bytes));
    }
    case K::Null:
      return types::Value::null();
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string IndexMethodConfiguration::debug() const {
  return "IndexMethodConfiguration { table_name: \"" + table_name + "\", index_name: \"" +
         index_name + "\", columns: " + std::to_string(columns.size()) +
         ", parameters: " + std::to_string(parameters.size()) + " }";
}

VResult<std::unordered_map<std::string, types::Value>> resolve_index_method_parameters(
    const std::vector<std::pair<ast::Name, ast::Box<ast::Expr>>>& with_clause) {
  std::unordered_map<std::string, types::Value> out;
  for (const auto& [name, expr] : with_clause) {
    const auto* lit = expr->get_if<ast::Expr::Literal>();
    std::optional<types::Value> v;
    if (lit) v = index_method_literal_value(lit->literal);
    if (!v) return ombry::err(VarloError::parse("parameters must be constant literals"));
    out.insert_or_assign(name.value, std::move(*v));
  }
  return out;
}

bool has_backing_btree(const Index& index) {
  return index.index_method && index.index_method->definition().has_backing_btree;
}

}  // namespace qorda_core::schema
