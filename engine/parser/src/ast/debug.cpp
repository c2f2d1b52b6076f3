#include "engine/parser/ast/debug.h"

#include <cstdio>

namespace qorda_parser::ast {

namespace {

template <std::size_t N>
std::string_view pick(const std::string_view (&names)[N], std::size_t i) {
  return i < N ? names[i] : std::string_view("?");
}

}  // namespace

#define AST_ENUM_NAMES(E, ...)                                  \
  std::string_view enum_name(E v) {                             \
    static constexpr std::string_view kNames[] = {__VA_ARGS__}; \
    return pick(kNames, static_cast<std::size_t>(v));           \
  }

AST_ENUM_NAMES(TransactionType, "Deferred", "Immediate", "Exclusive", "Concurrent")
AST_ENUM_NAMES(Operator, "Add", "And", "ArrowRight", "ArrowRightShift", "BitwiseAnd", "BitwiseOr",
               "BitwiseNot", "Concat", "Equals", "Divide", "Greater", "GreaterEquals", "Is",
               "IsNot", "LeftShift", "Less", "LessEquals", "Modulus", "Multiply", "NotEquals", "Or",
               "RightShift", "Subtract", "ArrayContains", "ArrayOverlap")
AST_ENUM_NAMES(UnaryOperator, "BitwiseNot", "Negative", "Not", "Positive")
AST_ENUM_NAMES(LikeOperator, "Glob", "Like", "Match", "Regexp")
AST_ENUM_NAMES(Distinctness, "Distinct", "All")
AST_ENUM_NAMES(FrameMode, "Groups", "Range", "Rows")
AST_ENUM_NAMES(FrameExclude, "NoOthers", "CurrentRow", "Group", "Ties")
AST_ENUM_NAMES(CompoundOperator, "Union", "UnionAll", "Except", "Intersect")
AST_ENUM_NAMES(Materialized, "Any", "Yes", "No")
AST_ENUM_NAMES(SortOrder, "Asc", "Desc")
AST_ENUM_NAMES(NullsOrder, "First", "Last")
AST_ENUM_NAMES(GeneratedColumnType, "Stored", "Virtual")
AST_ENUM_NAMES(RefAct, "SetNull", "SetDefault", "Cascade", "Restrict", "NoAction")
AST_ENUM_NAMES(InitDeferredPred, "InitiallyDeferred", "InitiallyImmediate")
AST_ENUM_NAMES(ResolveType, "Rollback", "Abort", "Fail", "Ignore", "Replace")
AST_ENUM_NAMES(TriggerTime, "Before", "After", "InsteadOf")
AST_ENUM_NAMES(Literal::Kind, "Numeric", "String", "Blob", "Keyword", "Null", "True", "False",
               "CurrentDate", "CurrentTime", "CurrentTimestamp")
AST_ENUM_NAMES(FrameBound::Kind, "CurrentRow", "Following", "Preceding", "UnboundedFollowing",
               "UnboundedPreceding")
AST_ENUM_NAMES(As::Kind, "As", "Elided", "ImplicitColumnName")
AST_ENUM_NAMES(Indexed::Kind, "IndexedBy", "NotIndexed")
AST_ENUM_NAMES(JoinOperator::Kind, "Comma", "TypedJoin")
AST_ENUM_NAMES(TriggerEvent::Kind, "Delete", "Insert", "Update", "UpdateOf")
AST_ENUM_NAMES(PragmaBody::Kind, "Equals", "Call")
AST_ENUM_NAMES(Cmd::Kind, "Explain", "ExplainQueryPlan", "Stmt")

#undef AST_ENUM_NAMES

std::string_view enum_name(PragmaName v) {
  static constexpr std::string_view kNames[] = {
      "ApplicationId",
      "AutoVacuum",
      "BusyTimeout",
      "CacheSize",
      "CacheSpill",
      "Cipher",
      "DataSyncRetry",
      "DatabaseList",
      "Encoding",
      "FreelistCount",
      "ForeignKeys",
      "ForeignKeyList",
      "FullColumnNames",
      "FunctionList",
      "IgnoreCheckConstraints",
      "IntegrityCheck",
      "JournalMode",
      "LockingMode",
      "QuickCheck",
      "Hexkey",
      "LegacyFileFormat",
      "MaxPageCount",
      "ModuleList",
      "PageCount",
      "PageSize",
      "QueryOnly",
      "SchemaVersion",
      "ShortColumnNames",
      "IAmADummy",
      "RequireWhere",
      "Synchronous",
      "TempStore",
      "IndexInfo",
      "IndexXinfo",
      "IndexList",
      "TableList",
      "TableInfo",
      "TableXinfo",
      "CaptureDataChangesConn",
      "UnstableCaptureDataChangesConn",
      "UserVersion",
      "WalCheckpoint",
      "MvccCheckpointThreshold",
      "MvccGcThreshold",
      "ListTypes",
      "EmptyResultCallbacks",
      "VdbeTrace",
      "RecursiveTriggers",
      "ForeignKeyCheck",
      "DeferForeignKeys",
  };
  return pick(kNames, static_cast<std::size_t>(v));
}

void DebugWriter::write_quoted(std::string_view s) {
  out_ += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out_ += buf;
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

void DebugWriter::write_custom(const Name& v) {
  out_ += "Name { ";
  if (!options_.omit_name_quotes) {
    out_ += "quote: ";
    write(v.quote);
    out_ += ", ";
  }
  out_ += "value: ";
  write_quoted(v.value);
  out_ += " }";
}

void DebugWriter::write_custom(const TableInternalId& v) {
  out_ += "TableInternalId(" + std::to_string(v.value) + ")";
}

void DebugWriter::write_custom(const JoinType& v) { out_ += "JoinType(" + v.to_string() + ")"; }

void DebugWriter::write_custom(const Literal& v) {
  out_ += enum_name(v.kind);
  if (v.kind <= Literal::Kind::Keyword) {
    out_ += "(";
    write_quoted(v.text);
    out_ += ")";
  }
}

void DebugWriter::write_custom(const FrameBound& v) {
  out_ += enum_name(v.kind);
  if (v.expr) {
    out_ += "(";
    write(*v.expr);
    out_ += ")";
  }
}

void DebugWriter::write_custom(const TypeSize& v) {
  out_ += v.scale ? "TypeSize(" : "MaxSize(";
  write(v.size);
  if (v.scale) {
    out_ += ", ";
    write(*v.scale);
  }
  out_ += ")";
}

void DebugWriter::write_custom(const As& v) {
  out_ += enum_name(v.kind);
  out_ += "(";
  if (options_.mask_implicit_names && v.kind == As::Kind::ImplicitColumnName) {
    out_ += "..";
  } else {
    write(v.name);
  }
  out_ += ")";
}

void DebugWriter::write_custom(const Indexed& v) {
  out_ += enum_name(v.kind);
  if (v.kind == Indexed::Kind::IndexedBy) {
    out_ += "(";
    write(v.name);
    out_ += ")";
  }
}

void DebugWriter::write_custom(const JoinOperator& v) {
  out_ += enum_name(v.kind);
  if (v.kind == JoinOperator::Kind::TypedJoin) {
    out_ += "(";
    write(v.join_type);
    out_ += ")";
  }
}

void DebugWriter::write_custom(const TriggerEvent& v) {
  out_ += enum_name(v.kind);
  if (v.kind == TriggerEvent::Kind::UpdateOf) {
    out_ += "(";
    write(v.columns);
    out_ += ")";
  }
}

void DebugWriter::write_custom(const PragmaBody& v) {
  out_ += enum_name(v.kind);
  out_ += "(";
  write(v.value);
  out_ += ")";
}

void DebugWriter::write_custom(const Cmd& v) {
  out_ += enum_name(v.kind);
  out_ += "(";
  write(v.stmt);
  out_ += ")";
}

void DebugWriter::write_custom(const Variable& v) {
  out_ += "Variable { index: ";
  if (options_.omit_named_variable_indexes && v.name) {
    out_ += "..";
  } else {
    write(v.index);
  }
  out_ += ", name: ";
  write(v.name);
  out_ += ", col_type: ";
  write(v.col_type);
  out_ += " }";
}

void DebugWriter::write_custom(const Upsert& v) {
  // The chain is written in a loop: "next: Some(Upsert { ... })" nests only
  // in the text, never on the stack.
  std::size_t links = 0;
  const Upsert* u = &v;
  for (;;) {
    out_ += "Upsert { index: ";
    write(u->index);
    out_ += ", do_clause: ";
    write(u->do_clause);
    out_ += ", next: ";
    if (!u->next || u->next->get() == nullptr) break;
    out_ += "Some(";
    ++links;
    u = u->next->get();
  }
  out_ += "None }";
  for (std::size_t i = 0; i < links; ++i) out_ += ") }";
}

}  // namespace qorda_parser::ast
