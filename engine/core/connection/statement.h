// A prepared statement: one compiled program, its run state and the
// connection it runs on. Step it until Done (rows in between); reset it to
// run again. A statement keeps its connection alive. Dropping a statement
// resets it on a best-effort basis, which ends its share of the transaction.
//
// Stepping never blocks: IO means the caller runs the I/O back-end once
// (run_once) and steps again. Before the first instruction a program
// compiled under another schema generation is prepared again from its text.
// Result columns count from 0, parameters from 1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/step_result.h"
#include "engine/core/error/error.h"
#include "engine/core/types/value.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

class Connection;

class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // -- Running ----------------------------------------------------------------
  // `waker`, when given, is attached to the completion an IO answer waits
  // for, so an asynchronous caller is told when to step again.
  VResult<StepResult> step(const io::Waker* waker = nullptr);
  // Runs the I/O back-end of the statement's pager once.
  VResult<void> run_once();
  // Steps to Done and returns every row; Interrupt and Busy are
  // Busy "Database is busy".
  VResult<std::vector<std::vector<types::Value>>> run_collect_rows();
  // Back to the initial run state; an unfinished run is aborted.
  VResult<void> reset();
  // Started and not yet halted.
  bool is_running() const;
  // The completion the last IO step waits for, when the program left one
  // (a statement stepped by an instruction of another hands it upward).
  std::optional<io::IOCompletions> take_pending_io();

  // -- The current row --------------------------------------------------------
  // Valid after step() returned Row, until the next step or reset.
  std::size_t column_count() const;
  types::ValueRef column_value(std::size_t i) const;
  std::span<const types::Value> row() const;

  // -- Columns and parameters -------------------------------------------------
  std::string get_column_name(std::size_t i) const;
  std::optional<std::string> get_column_decltype(std::size_t i) const;
  // Highest parameter index the program uses (0 for none).
  std::size_t parameters_count() const;
  // "?N" or the name of parameter `index`; none when it does not exist.
  std::optional<std::string> parameter_name(std::size_t index) const;
  std::optional<std::size_t> parameter_index(std::string_view name) const;
  // InvalidArgument for an index outside 1..parameters_count().
  VResult<void> bind_at(std::size_t index, types::Value value);
  // The same with a copy of `value`, reusing the room of the parameter's
  // last text or blob.
  VResult<void> bind_ref_at(std::size_t index, const types::ValueRef& value);
  void clear_bindings();

  // -- About the statement ----------------------------------------------------
  ExplainMode mode() const { return mode_; }
  std::size_t consumed_len() const { return consumed_len_; }
  // Rows changed by the last run.
  std::int64_t n_change() const;
  // Instructions executed by the current or last run.
  std::uint64_t vm_steps() const;
  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  friend class Connection;

 public:
  struct Impl;

 private:
  Statement(std::shared_ptr<Connection> conn, std::unique_ptr<Impl> impl, ExplainMode mode,
            std::size_t consumed_len, PrepareOrigin origin);
  // Compiles the program's text again against the current schema; bound
  // values are kept.
  VResult<void> reprepare();
  // step() without its guard against memory running out.
  VResult<StepResult> step_unguarded(const io::Waker* waker);
  void give_back_active();
  // The run no longer holds the connection's write side.
  void give_back_writer();
  friend VResult<std::unique_ptr<Statement>> compile_statement(const std::shared_ptr<Connection>&,
                                                               qorda_parser::ast::Cmd,
                                                               std::string_view, std::size_t,
                                                               PrepareOrigin);

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Impl> impl_;
  ExplainMode mode_ = ExplainMode::Normal;
  std::size_t consumed_len_ = 0;
  bool in_progress_ = false;
  bool counted_active_ = false;
  bool internal_ = false;
  bool holds_internal_count_ = false;
  // From the run's first busy answer until it is done or reset.
  std::optional<BusyHandlerState> busy_state_;
};

}  // namespace qorda_core
