// The instruction set in one table: every kind with its fixed ordinal (the
// index into the step loop's handler table), its name, the opcode name that
// EXPLAIN lists, its handler and its operands in declared order. insn.h
// expands this table into the operand structs, the Insn variant, the names
// and the debug forms; the dispatch table and the builder's label
// resolution read the same kinds. The order of rows is the order of
// ordinals and never changes.
//
// X(ordinal, Kind, "Listed", handler, F(type, field) F(type, field) ...), the
// fields separated by blanks; a kind without operands has an empty list. A
// field whose name is a keyword carries a trailing underscore, which the
// debug form drops.
#pragma once

// clang-format off
#define OMBRY_INSN_TABLE(X, F) \
  X(0, Init, "Init", op_goto, F(BranchOffset, target_pc)) \
  X(1, Null, "Null", op_null, F(std::size_t, dest) F(OptReg, dest_end)) \
  X(2, BeginSubrtn, "BeginSubrtn", op_null, F(std::size_t, dest) F(OptReg, dest_end)) \
  X(3, NullRow, "NullRow", op_null_row, F(std::size_t, cursor_id)) \
  X(4, Add, "Add", op_add, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(5, Subtract, "Subtract", op_subtract, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(6, Multiply, "Multiply", op_multiply, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(7, MemMax, "MemMax", op_mem_max, F(std::size_t, dest_reg) F(std::size_t, src_reg)) \
  X(8, Divide, "Divide", op_divide, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(9, Compare, "Compare", op_compare, F(std::size_t, start_reg_a) F(std::size_t, start_reg_b) F(std::size_t, count) F(KeyInfoList, key_info)) \
  X(10, BitAnd, "BitAnd", op_bit_and, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(11, BitOr, "BitOr", op_bit_or, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(12, BitNot, "BitNot", op_bit_not, F(std::size_t, reg) F(std::size_t, dest)) \
  X(13, Checkpoint, "Checkpoint", op_checkpoint, F(std::size_t, database) F(CheckpointMode, checkpoint_mode) F(std::size_t, dest)) \
  X(14, Remainder, "Remainder", op_remainder, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(15, Jump, "Jump", op_jump, F(BranchOffset, target_pc_lt) F(BranchOffset, target_pc_eq) F(BranchOffset, target_pc_gt)) \
  X(16, Move, "Move", op_move, F(std::size_t, source_reg) F(std::size_t, dest_reg) F(std::size_t, count)) \
  X(17, IfPos, "IfPos", op_if_pos, F(std::size_t, reg) F(BranchOffset, target_pc) F(std::size_t, decrement_by)) \
  X(18, NotNull, "NotNull", op_not_null, F(std::size_t, reg) F(BranchOffset, target_pc)) \
  X(19, Eq, "Eq", op_comparison, F(std::size_t, lhs) F(std::size_t, rhs) F(BranchOffset, target_pc) F(CmpInsFlags, flags) F(OptCollation, collation)) \
  X(20, Filter, "Filter", op_filter, F(std::size_t, cursor_id) F(BranchOffset, target_pc) F(std::size_t, key_reg) F(std::size_t, num_keys)) \
  X(21, FilterAdd, "FilterAdd", op_filter_add, F(std::size_t, cursor_id) F(std::size_t, key_reg) F(std::size_t, num_keys)) \
  X(22, Ne, "Ne", op_comparison, F(std::size_t, lhs) F(std::size_t, rhs) F(BranchOffset, target_pc) F(CmpInsFlags, flags) F(OptCollation, collation)) \
  X(23, Lt, "Lt", op_comparison, F(std::size_t, lhs) F(std::size_t, rhs) F(BranchOffset, target_pc) F(CmpInsFlags, flags) F(OptCollation, collation)) \
  X(24, Le, "Le", op_comparison, F(std::size_t, lhs) F(std::size_t, rhs) F(BranchOffset, target_pc) F(CmpInsFlags, flags) F(OptCollation, collation)) \
  X(25, Gt, "Gt", op_comparison, F(std::size_t, lhs) F(std::size_t, rhs) F(BranchOffset, target_pc) F(CmpInsFlags, flags) F(OptCollation, collation)) \
  X(26, Ge, "Ge", op_comparison, F(std::size_t, lhs) F(std::size_t, rhs) F(BranchOffset, target_pc) F(CmpInsFlags, flags) F(OptCollation, collation)) \
  X(27, If, "If", op_if, F(std::size_t, reg) F(BranchOffset, target_pc) F(bool, jump_if_null)) \
  X(28, IfNot, "IfNot", op_if_not, F(std::size_t, reg) F(BranchOffset, target_pc) F(bool, jump_if_null)) \
  X(29, OpenRead, "OpenRead", op_open_read, F(std::size_t, cursor_id) F(std::int64_t, root_page) F(std::size_t, db)) \
  X(30, VOpen, "VOpen", op_vopen, F(std::size_t, cursor_id)) \
  X(31, VCreate, "VCreate", op_vcreate, F(std::size_t, module_name) F(std::size_t, table_name) F(OptReg, args_reg)) \
  X(32, VFilter, "VFilter", op_vfilter, F(std::size_t, cursor_id) F(BranchOffset, pc_if_empty) F(std::size_t, arg_count) F(std::size_t, args_reg) F(OptReg, idx_str) F(std::size_t, idx_num)) \
  X(33, VColumn, "VColumn", op_vcolumn, F(std::size_t, cursor_id) F(std::size_t, column) F(std::size_t, dest)) \
  X(34, VUpdate, "VUpdate", op_vupdate, F(std::size_t, cursor_id) F(std::size_t, arg_count) F(std::size_t, start_reg) F(std::uint16_t, conflict_action)) \
  X(35, VNext, "VNext", op_vnext, F(std::size_t, cursor_id) F(BranchOffset, pc_if_next)) \
  X(36, VDestroy, "VDestroy", op_vdestroy, F(std::string, table_name) F(std::size_t, db)) \
  X(37, VBegin, "VBegin", op_vbegin, F(std::size_t, cursor_id)) \
  X(38, VRename, "VRename", op_vrename, F(std::size_t, cursor_id) F(std::size_t, new_name_reg)) \
  X(39, OpenPseudo, "OpenPseudo", op_open_pseudo, F(std::size_t, cursor_id) F(std::size_t, content_reg) F(std::size_t, num_fields)) \
  X(40, Rewind, "Rewind", op_rewind, F(std::size_t, cursor_id) F(BranchOffset, pc_if_empty)) \
  X(41, Last, "Last", op_last, F(std::size_t, cursor_id) F(BranchOffset, pc_if_empty)) \
  X(42, Column, "Column", op_column, F(std::size_t, cursor_id) F(std::size_t, column) F(std::size_t, dest) F(OptValue, default_)) \
  X(43, ColumnHasField, "ColumnHasField", op_column_has_field, F(std::size_t, cursor_id) F(std::size_t, column) F(BranchOffset, target_pc)) \
  X(44, TypeCheck, "TypeCheck", op_type_check, F(std::size_t, start_reg) F(std::size_t, count) F(bool, check_generated) F(BTreeTableRef, table_reference)) \
  X(45, ArrayEncode, "ArrayEncode", op_array_encode, F(std::size_t, reg) F(vdbe::Affinity, element_affinity) F(SharedText, element_type) F(SharedText, table_name) F(SharedText, col_name)) \
  X(46, ArrayDecode, "ArrayDecode", op_array_decode, F(std::size_t, reg)) \
  X(47, ArrayElement, "ArrayElement", op_array_element, F(std::size_t, array_reg) F(std::size_t, index_reg) F(std::size_t, dest)) \
  X(48, ArrayLength, "ArrayLength", op_array_length, F(std::size_t, reg) F(std::size_t, dest)) \
  X(49, MakeArray, "MakeArray", op_make_array, F(std::size_t, start_reg) F(std::size_t, count) F(std::size_t, dest)) \
  X(50, MakeArrayDynamic, "MakeArrayDynamic", op_make_array_dynamic, F(std::size_t, start_reg) F(std::size_t, count_reg) F(std::size_t, dest)) \
  X(51, StructField, "StructField", op_struct_field, F(std::size_t, src_reg) F(std::size_t, field_index) F(std::size_t, dest)) \
  X(52, UnionPack, "UnionPack", op_union_pack, F(std::uint8_t, tag_index) F(std::size_t, value_reg) F(std::size_t, dest)) \
  X(53, UnionTag, "UnionTag", op_union_tag, F(std::size_t, src_reg) F(std::size_t, dest) F(SharedTextList, tag_names)) \
  X(54, UnionExtract, "UnionExtract", op_union_extract, F(std::size_t, src_reg) F(std::uint8_t, expected_tag) F(std::size_t, dest)) \
  X(55, RegCopyOffset, "RegCopyOffset", op_reg_copy_offset, F(std::size_t, src) F(std::size_t, base) F(std::size_t, offset_reg)) \
  X(56, ArrayConcat, "ArrayConcat", op_array_concat, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(57, ArraySetElement, "ArraySetElement", op_array_set_element, F(std::size_t, array_reg) F(std::size_t, index_reg) F(std::size_t, value_reg) F(std::size_t, dest)) \
  X(58, ArraySlice, "ArraySlice", op_array_slice, F(std::size_t, array_reg) F(std::size_t, start_reg) F(std::size_t, end_reg) F(std::size_t, dest)) \
  X(59, MakeRecord, "MakeRecord", op_make_record, F(std::uint16_t, start_reg) F(std::uint16_t, count) F(std::uint16_t, dest_reg) F(OptText, index_name) F(OptText, affinity_str)) \
  X(60, ResultRow, "ResultRow", op_result_row, F(std::size_t, start_reg) F(std::size_t, count)) \
  X(61, Next, "Next", op_next, F(std::size_t, cursor_id) F(BranchOffset, pc_if_next)) \
  X(62, Prev, "Prev", op_prev, F(std::size_t, cursor_id) F(BranchOffset, pc_if_prev)) \
  X(63, Halt, "Halt", op_halt, F(std::size_t, err_code) F(std::string, description) F(OptResolveType, on_error) F(OptReg, description_reg)) \
  X(64, HaltIfNull, "HaltIfNull", op_halt_if_null, F(std::size_t, target_reg) F(std::string, description) F(std::size_t, err_code)) \
  X(65, Transaction, "Transaction", op_transaction, F(std::size_t, db) F(TransactionMode, tx_mode) F(std::uint32_t, schema_cookie)) \
  X(66, AutoCommit, "AutoCommit", op_auto_commit, F(bool, auto_commit) F(bool, rollback)) \
  X(67, Savepoint, "Savepoint", op_savepoint, F(SavepointOp, op) F(std::string, name)) \
  X(68, Goto, "Goto", op_goto, F(BranchOffset, target_pc)) \
  X(69, Gosub, "Gosub", op_gosub, F(BranchOffset, target_pc) F(std::size_t, return_reg)) \
  X(70, Return, "Return", op_return, F(std::size_t, return_reg) F(bool, can_fallthrough)) \
  X(71, Program, "Program", op_program, F(RegisterList, param_registers) F(Subprogram, program) F(BranchOffset, ignore_jump_target)) \
  X(72, ResetCount, "ResetCount", op_reset_count, ) \
  X(73, Integer, "Integer", op_integer, F(std::int64_t, value) F(std::size_t, dest)) \
  X(74, Real, "Real", op_real, F(double, value) F(std::size_t, dest)) \
  X(75, RealAffinity, "RealAffinity", op_real_affinity, F(std::size_t, register_)) \
  X(76, String8, "String8", op_string8, F(std::string, value) F(std::size_t, dest)) \
  X(77, Blob, "Blob", op_blob, F(Bytes, value) F(std::size_t, dest)) \
  X(78, RowData, "RowData", op_row_data, F(std::size_t, cursor_id) F(std::size_t, dest)) \
  X(79, RowId, "RowId", op_row_id, F(std::size_t, cursor_id) F(std::size_t, dest)) \
  X(80, IdxRowId, "IdxRowId", op_idx_row_id, F(std::size_t, cursor_id) F(std::size_t, dest)) \
  X(81, SeekRowid, "SeekRowid", op_seek_rowid, F(std::size_t, cursor_id) F(std::size_t, src_reg) F(BranchOffset, target_pc)) \
  X(82, SeekEnd, "SeekEnd", op_seek_end, F(std::size_t, cursor_id)) \
  X(83, DeferredSeek, "DeferredSeek", op_deferred_seek, F(std::size_t, index_cursor_id) F(std::size_t, table_cursor_id)) \
  X(84, SeekGE, "SeekGE", op_seek, F(bool, is_index) F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, num_regs) F(BranchOffset, target_pc) F(bool, eq_only)) \
  X(85, SeekGT, "SeekGT", op_seek, F(bool, is_index) F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, num_regs) F(BranchOffset, target_pc)) \
  X(86, IdxInsert, "IdxInsert", op_idx_insert, F(std::size_t, cursor_id) F(std::size_t, record_reg) F(OptReg, unpacked_start) F(OptU16, unpacked_count) F(IdxInsertFlags, flags)) \
  X(87, SeekLE, "SeekLE", op_seek, F(bool, is_index) F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, num_regs) F(BranchOffset, target_pc) F(bool, eq_only)) \
  X(88, SeekLT, "SeekLT", op_seek, F(bool, is_index) F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, num_regs) F(BranchOffset, target_pc)) \
  X(89, IdxGE, "IdxGE", op_idx_ge, F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, num_regs) F(BranchOffset, target_pc)) \
  X(90, IdxGT, "IdxGT", op_idx_gt, F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, num_regs) F(BranchOffset, target_pc)) \
  X(91, IdxLE, "IdxLE", op_idx_le, F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, num_regs) F(BranchOffset, target_pc)) \
  X(92, IdxLT, "IdxLT", op_idx_lt, F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, num_regs) F(BranchOffset, target_pc)) \
  X(93, DecrJumpZero, "DecrJumpZero", op_decr_jump_zero, F(std::size_t, reg) F(BranchOffset, target_pc)) \
  X(94, AggStep, "AggStep", op_agg_step, F(std::size_t, acc_reg) F(std::size_t, col) F(std::size_t, delimiter) F(AccumulatorFunc, func) F(OptComparator, comparator)) \
  X(95, AggFinal, "AggFinal", op_agg_final, F(std::size_t, register_) F(AccumulatorFunc, func)) \
  X(96, AggValue, "AggValue", op_agg_final, F(std::size_t, acc_reg) F(std::size_t, dest_reg) F(AccumulatorFunc, func)) \
  X(97, SorterOpen, "SorterOpen", op_sorter_open, F(std::size_t, cursor_id) F(std::size_t, columns) F(SortKeyList, order_collations_nulls) F(ComparatorList, comparators)) \
  X(98, SorterInsert, "SorterInsert", op_sorter_insert, F(std::size_t, cursor_id) F(std::size_t, record_reg)) \
  X(99, SorterCompare, "SorterCompare", op_sorter_compare, F(std::size_t, cursor_id) F(BranchOffset, pc_when_nonequal) F(std::size_t, sorted_record_reg) F(std::size_t, num_regs)) \
  X(100, SorterSort, "SorterSort", op_sorter_sort, F(std::size_t, cursor_id) F(BranchOffset, pc_if_empty)) \
  X(101, SorterData, "SorterData", op_sorter_data, F(std::size_t, cursor_id) F(std::size_t, dest_reg) F(std::size_t, pseudo_cursor)) \
  X(102, SorterNext, "SorterNext", op_sorter_next, F(std::size_t, cursor_id) F(BranchOffset, pc_if_next)) \
  X(103, RowSetAdd, "RowSetAdd", op_rowset_add, F(std::size_t, rowset_reg) F(std::size_t, value_reg)) \
  X(104, RowSetRead, "RowSetRead", op_rowset_read, F(std::size_t, rowset_reg) F(BranchOffset, pc_if_empty) F(std::size_t, dest_reg)) \
  X(105, RowSetTest, "RowSetTest", op_rowset_test, F(std::size_t, rowset_reg) F(BranchOffset, pc_if_found) F(std::size_t, value_reg) F(std::int32_t, batch)) \
  X(106, Function, "Function", op_function, F(std::int32_t, constant_mask) F(std::size_t, start_reg) F(std::size_t, dest) F(FuncCtx, func)) \
  X(107, Cast, "Cast", op_cast, F(std::size_t, reg) F(vdbe::Affinity, affinity)) \
  X(108, InitCoroutine, "InitCoroutine", op_init_coroutine, F(std::size_t, yield_reg) F(BranchOffset, jump_on_definition) F(BranchOffset, start_offset)) \
  X(109, EndCoroutine, "EndCoroutine", op_end_coroutine, F(std::size_t, yield_reg)) \
  X(110, Yield, "Yield", op_yield, F(std::size_t, yield_reg) F(BranchOffset, end_offset) F(std::size_t, subtype_clear_start_reg) F(std::size_t, subtype_clear_count)) \
  X(111, Insert, "Insert", op_insert, F(std::size_t, cursor) F(std::size_t, key_reg) F(std::size_t, record_reg) F(InsertFlags, flag) F(std::string, table_name)) \
  X(112, Int64, "Int64", op_int_64, F(std::size_t, _p1) F(std::size_t, out_reg) F(std::size_t, _p3) F(std::int64_t, value)) \
  X(113, Delete, "Delete", op_delete, F(std::size_t, cursor_id) F(std::string, table_name) F(bool, is_part_of_update)) \
  X(114, IdxDelete, "IdxDelete", op_idx_delete, F(std::size_t, start_reg) F(std::size_t, num_regs) F(std::size_t, cursor_id) F(bool, raise_error_if_no_matching_entry)) \
  X(115, NewRowid, "NewRowid", op_new_rowid, F(std::size_t, cursor) F(std::size_t, rowid_reg) F(std::size_t, prev_largest_reg)) \
  X(116, MustBeInt, "MustBeInt", op_must_be_int, F(std::size_t, reg) F(OptBranch, target_pc)) \
  X(117, SoftNull, "SoftNull", op_soft_null, F(std::size_t, reg)) \
  X(118, NoConflict, "NoConflict", op_no_conflict, F(std::size_t, cursor_id) F(BranchOffset, target_pc) F(std::size_t, record_reg) F(std::size_t, num_regs)) \
  X(119, NotExists, "NotExists", op_not_exists, F(std::size_t, cursor) F(std::size_t, rowid_reg) F(BranchOffset, target_pc)) \
  X(120, OffsetLimit, "OffsetLimit", op_offset_limit, F(std::size_t, limit_reg) F(std::size_t, combined_reg) F(std::size_t, offset_reg)) \
  X(121, OpenWrite, "OpenWrite", op_open_write, F(std::size_t, cursor_id) F(RegisterOrLiteral, root_page) F(std::size_t, db)) \
  X(122, Copy, "Copy", op_copy, F(std::size_t, src_reg) F(std::size_t, dst_reg) F(std::size_t, extra_amount)) \
  X(123, CreateBtree, "CreateBtree", op_create_btree, F(std::size_t, db) F(std::size_t, root) F(CreateBTreeFlags, flags)) \
  X(124, IndexMethodCreate, "IndexMethodCreate", op_index_method_create, F(std::size_t, db) F(std::size_t, cursor_id)) \
  X(125, IndexMethodDestroy, "IndexMethodDestroy", op_index_method_destroy, F(std::size_t, db) F(std::size_t, cursor_id)) \
  X(126, IndexMethodOptimize, "IndexMethodOptimize", op_index_method_optimize, F(std::size_t, db) F(std::size_t, cursor_id)) \
  X(127, IndexMethodQuery, "IndexMethodQuery", op_index_method_query, F(std::size_t, db) F(std::size_t, cursor_id) F(std::size_t, start_reg) F(std::size_t, count_reg) F(BranchOffset, pc_if_empty)) \
  X(128, ClearBtree, "ClearBtree", op_clear_btree, F(std::size_t, db) F(std::int64_t, root)) \
  X(129, Destroy, "Destroy", op_destroy, F(std::size_t, db) F(std::int64_t, root) F(std::size_t, former_root_reg) F(std::size_t, is_temp)) \
  X(130, ResetSorter, "ResetSorter", op_reset_sorter, F(std::size_t, cursor_id)) \
  X(131, DropTable, "DropTable", op_drop_table, F(std::size_t, db) F(std::size_t, _p2) F(std::size_t, _p3) F(std::string, table_name)) \
  X(132, DropView, "DropView", op_drop_view, F(std::size_t, db) F(std::string, view_name)) \
  X(133, DropIndex, "DropIndex", op_drop_index, F(std::size_t, db) F(IndexRef, index)) \
  X(134, DropTrigger, "DropTrigger", op_drop_trigger, F(std::size_t, db) F(std::string, trigger_name)) \
  X(135, DropType, "DropType", op_drop_type, F(std::size_t, db) F(std::string, type_name)) \
  X(136, AddSequence, "AddSequence", op_add_sequence, F(std::size_t, db) F(std::string, name) F(std::int64_t, start) F(std::int64_t, increment) F(std::int64_t, min_value) F(std::int64_t, max_value) F(bool, cycle)) \
  X(137, DropSequence, "DropSequence", op_drop_sequence, F(std::size_t, db) F(std::string, seq_name)) \
  X(138, SequenceBeginInnerTx, "SequenceBeginInnerTx", op_sequence_begin_inner_tx, F(std::size_t, db) F(std::size_t, path_kind_reg) F(std::size_t, saved_outer_reg)) \
  X(139, SequenceCommitInnerTx, "SequenceCommitInnerTx", op_sequence_commit_inner_tx, F(std::size_t, db) F(std::size_t, path_kind_reg) F(std::size_t, saved_outer_reg) F(std::size_t, status_reg)) \
  X(140, SequenceComputeNext, "SequenceComputeNext", op_sequence_compute_next, F(std::size_t, db) F(std::size_t, seq_name_reg) F(std::size_t, in_value_reg) F(std::size_t, in_is_called_reg) F(std::size_t, was_empty_reg) F(std::size_t, out_value_reg)) \
  X(141, SetSequenceCurrval, "SetSequenceCurrval", op_set_sequence_currval, F(std::size_t, seq_name_reg) F(std::size_t, value_reg)) \
  X(142, SequenceTrackAllocation, "SequenceTrackAllocation", op_sequence_track_allocation, F(std::size_t, db) F(std::size_t, seq_name_reg) F(std::size_t, value_reg)) \
  X(143, SequenceRegisterAllocation, "SequenceRegisterAllocation", op_sequence_register_allocation, F(std::size_t, db) F(std::size_t, seq_name_reg) F(std::size_t, value_reg) F(std::size_t, saved_outer_reg)) \
  X(144, AddType, "AddType", op_add_type, F(std::size_t, db) F(std::string, sql)) \
  X(145, Close, "Close", op_close, F(std::size_t, cursor_id)) \
  X(146, IsNull, "IsNull", op_is_null, F(std::size_t, reg) F(BranchOffset, target_pc)) \
  X(147, CollSeq, "CollSeq", op_coll_seq, F(OptReg, reg) F(CollationSeq, collation)) \
  X(148, ParseSchema, "ParseSchema", op_parse_schema, F(std::size_t, db) F(OptText, where_clause)) \
  X(149, PopulateMaterializedViews, "PopulateMaterializedViews", op_populate_materialized_views, F(ViewCursorList, cursors)) \
  X(150, ShiftRight, "ShiftRight", op_shift_right, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(151, ShiftLeft, "ShiftLeft", op_shift_left, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(152, AddImm, "AddImm", op_add_imm, F(std::size_t, register_) F(std::int64_t, value)) \
  X(153, Variable, "Variable", op_variable, F(std::size_t, index) F(std::size_t, dest)) \
  X(154, ZeroOrNull, "ZeroOrNull", op_zero_or_null, F(std::size_t, rg1) F(std::size_t, rg2) F(std::size_t, dest)) \
  X(155, Not, "Not", op_not, F(std::size_t, reg) F(std::size_t, dest)) \
  X(156, IsTrue, "IsTrue", op_is_true, F(std::size_t, reg) F(std::size_t, dest) F(bool, null_value) F(bool, invert)) \
  X(157, Concat, "Concat", op_concat, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(158, And, "And", op_and, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(159, Or, "Or", op_or, F(std::size_t, lhs) F(std::size_t, rhs) F(std::size_t, dest)) \
  X(160, Noop, "Noop", op_noop, ) \
  X(161, PageCount, "Pagecount", op_page_count, F(std::size_t, db) F(std::size_t, dest)) \
  X(162, ReadCookie, "ReadCookie", op_read_cookie, F(std::size_t, db) F(std::size_t, dest) F(Cookie, cookie)) \
  X(163, SetCookie, "SetCookie", op_set_cookie, F(std::size_t, db) F(Cookie, cookie) F(std::int32_t, value) F(std::uint16_t, p5)) \
  X(164, OpenEphemeral, "OpenEphemeral", op_open_ephemeral, F(std::size_t, cursor_id) F(bool, is_table)) \
  X(165, OpenAutoindex, "OpenAutoindex", op_open_ephemeral, F(std::size_t, cursor_id)) \
  X(166, OpenDup, "OpenDup", op_open_dup, F(std::size_t, new_cursor_id) F(std::size_t, original_cursor_id)) \
  X(167, Once, "Once", op_once, F(BranchOffset, target_pc_when_reentered)) \
  X(168, Found, "Found", op_found, F(std::size_t, cursor_id) F(BranchOffset, target_pc) F(std::size_t, record_reg) F(std::size_t, num_regs)) \
  X(169, NotFound, "NotFound", op_found, F(std::size_t, cursor_id) F(BranchOffset, target_pc) F(std::size_t, record_reg) F(std::size_t, num_regs)) \
  X(170, Affinity, "Affinity", op_affinity, F(std::size_t, start_reg) F(std::size_t, count) F(std::string, affinities)) \
  X(171, Count, "Count", op_count, F(std::size_t, cursor_id) F(std::size_t, target_reg) F(bool, exact)) \
  X(172, IntegrityCk, "IntegrityCk", op_integrity_check, F(std::size_t, db) F(std::size_t, max_errors) F(I64List, roots) F(I64List, dropped_roots) F(std::size_t, message_register) F(IndexRefList, root_indexes)) \
  X(173, RenameTable, "RenameTable", op_rename_table, F(std::size_t, db) F(std::string, from) F(std::string, to)) \
  X(174, DropColumn, "DropColumn", op_drop_column, F(std::size_t, db) F(std::string, table) F(std::size_t, column_index)) \
  X(175, AddColumn, "AddColumn", op_add_column, F(std::size_t, db) F(std::string, table) F(ColumnRef, column) F(CheckConstraintList, check_constraints) F(ForeignKeyList, foreign_keys)) \
  X(176, AlterColumn, "AlterColumn", op_alter_column, F(std::size_t, db) F(std::string, table) F(std::size_t, column_index) F(ColumnDefinitionRef, definition) F(bool, rename)) \
  X(177, MaxPgcnt, "MaxPgcnt", op_max_pgcnt, F(std::size_t, db) F(std::size_t, dest) F(std::size_t, new_max)) \
  X(178, JournalMode, "JournalMode", op_journal_mode, F(std::size_t, db) F(std::size_t, dest) F(OptText, new_mode)) \
  X(179, IfNeg, "IfNeg", op_if_neg, F(std::size_t, reg) F(BranchOffset, target_pc)) \
  X(180, Sequence, "Sequence", op_sequence, F(std::size_t, cursor_id) F(std::size_t, target_reg)) \
  X(181, SequenceTest, "SequenceTest", op_sequence_test, F(std::size_t, cursor_id) F(BranchOffset, target_pc) F(std::size_t, value_reg)) \
  X(182, Explain, "Explain", op_noop, F(std::size_t, p1) F(OptReg, p2) F(std::string, detail)) \
  X(183, FkCounter, "FkCounter", op_fk_counter, F(std::int64_t, increment_value) F(bool, deferred)) \
  X(184, FkIfZero, "FkIfZero", op_fk_if_zero, F(bool, deferred) F(BranchOffset, target_pc)) \
  X(185, FkCheck, "FkCheck", op_fk_check, F(bool, deferred)) \
  X(186, HashBuild, "HashBuild", op_hash_build, F(HashBuildDataRef, data)) \
  X(187, HashDistinct, "HashDistinct", op_hash_distinct, F(HashDistinctDataRef, data)) \
  X(188, HashBuildFinalize, "HashBuildFinalize", op_hash_build_finalize, F(std::size_t, hash_table_id)) \
  X(189, HashProbe, "HashProbe", op_hash_probe, F(std::uint16_t, hash_table_id) F(std::uint16_t, key_start_reg) F(std::uint16_t, num_keys) F(std::uint16_t, dest_reg) F(BranchOffset, target_pc) F(OptU16, payload_dest_reg) F(std::uint16_t, num_payload) F(OptU16, probe_rowid_reg)) \
  X(190, HashNext, "HashNext", op_hash_next, F(std::size_t, hash_table_id) F(std::size_t, dest_reg) F(BranchOffset, target_pc) F(OptReg, payload_dest_reg) F(std::size_t, num_payload)) \
  X(191, HashClose, "HashClose", op_hash_close, F(std::size_t, hash_table_id)) \
  X(192, HashClear, "HashClear", op_hash_clear, F(std::size_t, hash_table_id)) \
  X(193, HashMarkMatched, "HashMarkMatched", op_hash_mark_matched, F(std::size_t, hash_table_id)) \
  X(194, HashResetMatched, "HashResetMatched", op_hash_reset_matched, F(std::size_t, hash_table_id)) \
  X(195, HashScanUnmatched, "HashScanUnmatched", op_hash_scan_unmatched, F(std::size_t, hash_table_id) F(std::size_t, dest_reg) F(BranchOffset, target_pc) F(OptReg, payload_dest_reg) F(std::size_t, num_payload)) \
  X(196, HashNextUnmatched, "HashNextUnmatched", op_hash_next_unmatched, F(std::size_t, hash_table_id) F(std::size_t, dest_reg) F(BranchOffset, target_pc) F(OptReg, payload_dest_reg) F(std::size_t, num_payload)) \
  X(197, HashGraceInit, "HashGraceInit", op_hash_grace_init, F(std::uint16_t, hash_table_id) F(BranchOffset, target_pc)) \
  X(198, HashGraceLoadPartition, "HashGraceLoadPart", op_hash_grace_load_partition, F(std::uint16_t, hash_table_id) F(BranchOffset, target_pc)) \
  X(199, HashGraceNextProbe, "HashGraceNextProbe", op_hash_grace_next_probe, F(std::uint16_t, hash_table_id) F(std::uint16_t, key_start_reg) F(std::uint16_t, num_keys) F(std::uint16_t, probe_rowid_dest) F(BranchOffset, target_pc)) \
  X(200, HashGraceAdvancePartition, "HashGraceAdvPart", op_hash_grace_advance_partition, F(std::uint16_t, hash_table_id) F(BranchOffset, target_pc)) \
  X(201, VacuumInto, "VacuumInto", op_vacuum_into, F(std::string, schema_name) F(std::string, dest_path)) \
  X(202, Vacuum, "Vacuum", op_vacuum, F(std::size_t, db)) \
  X(203, InitCdcVersion, "InitCdcVersion", op_init_cdc_version, F(std::string, cdc_table_name) F(CdcVersion, version) F(std::string, cdc_mode)) \
  X(204, WindowAppend, "WindowAppend", op_window_append, F(std::size_t, buffer_id) F(std::size_t, start_reg) F(std::size_t, count)) \
  X(205, WindowCompute, "WindowCompute", op_window_compute, F(WindowFrameDataRef, data)) \
  X(206, WindowNext, "WindowNext", op_window_next, F(std::size_t, buffer_id) F(std::size_t, dest_reg) F(BranchOffset, target_pc)) \
  X(207, WindowReset, "WindowReset", op_window_reset, F(std::size_t, buffer_id))
// clang-format on
