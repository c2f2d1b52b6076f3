# Helpers that give every target the same flags. Libraries are static and
# position independent; dependencies are explicit and point down the layers.

set(OMBRY_WARNINGS -Wall -Wextra)
if(OMBRY_WERROR)
  list(APPEND OMBRY_WARNINGS -Werror)
endif()

# Float text and comparisons must be bit-exact: no contraction, no fast math.
set(OMBRY_COMMON_FLAGS -ffp-contract=off -fno-fast-math)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 false positives on variant/optional moves at -O2.
  list(APPEND OMBRY_WARNINGS -Wno-maybe-uninitialized)
endif()

set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
# Line tables are all a sanitizer report needs; full debug info made the
# sanitizer build's objects and links several times larger.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(OMBRY_DEBUG_INFO -gline-tables-only)
else()
  set(OMBRY_DEBUG_INFO -g1)
endif()
set(CMAKE_CXX_FLAGS_DEBUG "${OMBRY_DEBUG_INFO}")
set(CMAKE_C_FLAGS_DEBUG "${OMBRY_DEBUG_INFO}")

# lld links the sanitizer builds' many test binaries several times faster
# than the default linker.
find_program(OMBRY_LLD ld.lld)
if(OMBRY_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-fuse-ld=lld)
endif()

if(OMBRY_SANITIZE)
  set(OMBRY_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -O1 ${OMBRY_DEBUG_INFO})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The pointer-overflow and function checks give noise on tagged pointers
    # in third-party headers; alignment and bounds checks stay on.
    list(APPEND OMBRY_SAN_FLAGS -fno-sanitize=function)
  endif()
  # The use-after-return fake stack stays at the compiler's default (built
  # in, off unless ASAN_OPTIONS asks): leaving it out compiled no faster.
  add_compile_options(${OMBRY_SAN_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(OMBRY_TSAN)
  if(OMBRY_SANITIZE)
    message(FATAL_ERROR "OMBRY_TSAN and OMBRY_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 ${OMBRY_DEBUG_INFO})
  add_link_options(-fsanitize=thread)
endif()

if(OMBRY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OMBRY_FUZZ needs clang")
  endif()
  # Libraries carry coverage instrumentation so one build serves the unit
  # tests and the fuzz targets; test files themselves need none.
  set(OMBRY_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()

if(OMBRY_SANITIZE)
  # Test files are compiled without optimisation: they dominate the build,
  # and the code under test keeps the optimised, instrumented form. Test
  # fixtures (tests/*_fixture.cpp: in-memory pagers, tree checkers, the SQL
  # runners) are few and run in every test of their binary, so they keep
  # the libraries' optimisation.
  set(OMBRY_TEST_OPT -O0)
  set(OMBRY_FIXTURE_OPT -O1)
endif()

# Library files per compiler run, for the folders that opt in (BATCH below).
# One run parses the shared headers and emits each inline template (the JSON
# library's above all) once for the whole batch instead of once per file.
# 1 compiles each file alone. Larger batches save little more: the optimiser
# and code generation under the sanitizers are most of a batch's time, and 16
# took as long in all as 8, in longer single jobs.
set(OMBRY_LIBRARY_BATCH 8 CACHE STRING "Library files compiled together in one compiler run")

# ombry_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [BATCH] [BATCH_SOLO <stem>...])
# Declares library ombry_<name>. Headers are included by path from the
# repository root ("engine/core/storage/pager.h"). BATCH compiles the sources
# OMBRY_LIBRARY_BATCH at a time (ombry_batches); a file whose file-local names
# clash with a neighbour's is named in BATCH_SOLO and compiles alone.
function(ombry_library name)
  cmake_parse_arguments(ARG "BATCH" "" "SOURCES;DEPS;PRIVATE_DEPS;BATCH_SOLO" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(ARG_BATCH)
    ombry_batches(ombry_${name} ${OMBRY_LIBRARY_BATCH} "${ARG_BATCH_SOLO}" sources ${ARG_SOURCES})
  endif()
  add_library(ombry_${name} STATIC ${sources})
  target_include_directories(ombry_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(ombry_${name} PRIVATE ${OMBRY_WARNINGS} ${OMBRY_COMMON_FLAGS}
                         ${OMBRY_FUZZ_COVERAGE})
  target_compile_options(ombry_${name} PUBLIC ${OMBRY_COMMON_FLAGS})
  target_link_libraries(ombry_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Tests per CTest shard; a shard is one process.
set(OMBRY_TESTS_PER_SHARD 12)

# Test files per compiler run. One run parses GoogleTest and the project's
# headers once for the whole batch, which is most of a test file's cost. 1
# compiles each file alone. 12 cost about a sixth less in a folder whose files
# allow it, but many test files' file-local helpers clash at that size. There
# is no precompiled header: clang writes the clone's absolute paths into it,
# so every test file of a fresh clone would miss the compiler cache.
set(OMBRY_TEST_BATCH 6 CACHE STRING "Test files compiled together in one compiler run")

# ombry_batches(<name> <size> <solo-stems> <out-var> <sources...>)
# Groups sources into generated files that include <size> of them each, in
# the order given. The generated file names its members by a path relative to
# itself, so two clones generate identical files and the compiler cache serves
# both. Files whose stem is in <solo-stems> (a list) and test fixtures compile
# alone. Members stay in the target for editors and the lint stage's lookup
# (scripts/lint-changed finds a member through its batch_N.cpp), compiled
# through their batch only.
function(ombry_batches name size solo_stems out_var)
  set(sources ${ARGN})
  set(solo)
  set(batched)
  foreach(src IN LISTS sources)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${src} NAME_WE)
    if(stem IN_LIST solo_stems OR src MATCHES "_fixture\\.cpp$")
      list(APPEND solo ${src})
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(size LESS 2 OR count LESS 2)
    set(${out_var} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches)
  set(result ${solo})
  set(content "")
  set(in_batch 0)
  set(index 0)
  foreach(src IN LISTS batched)
    file(RELATIVE_PATH rel ${dir} ${src})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL size)
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND result ${dir}/batch_${index}.cpp)
      set(content "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND result ${dir}/batch_${index}.cpp)
  endif()
  # A batch left over from a longer source list would still match a member
  # in the lint stage's lookup, without an entry in the compile database.
  file(GLOB stale ${dir}/batch_*.cpp)
  list(REMOVE_ITEM stale ${result})
  if(stale)
    file(REMOVE ${stale})
  endif()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  list(APPEND result ${batched})
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# ombry_test_batches(<name> <out-var> <sources...>)
# Test sources in batches of OMBRY_TEST_BATCH (ombry_batches); a file whose
# helpers clash with a neighbour's is left alone by naming it in the folder's
# OMBRY_TEST_SOLO list.
function(ombry_test_batches name out_var)
  ombry_batches(${name} ${OMBRY_TEST_BATCH} "${OMBRY_TEST_SOLO}" result ${ARGN})
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# ombry_test(<name> SOURCES ... DEPS ...)
# One GoogleTest binary per folder, registered with CTest.
function(ombry_test name)
  if(NOT OMBRY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  ombry_test_batches(${name} sources ${ARG_SOURCES})
  if(OMBRY_FIXTURE_OPT)
    set(fixtures ${sources})
    list(FILTER fixtures INCLUDE REGEX "_fixture\\.cpp$")
    # Source options follow the target's on the command line: the last -O wins.
    set_source_files_properties(${fixtures} PROPERTIES COMPILE_OPTIONS ${OMBRY_FIXTURE_OPT})
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${OMBRY_WARNINGS} ${OMBRY_COMMON_FLAGS} ${OMBRY_TEST_OPT})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Relative to the test's working directory, so the objects of two clones
  # are identical and the compiler cache serves both; CTest also passes the
  # absolute path in the environment, which tests prefer.
  file(RELATIVE_PATH source_rel ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  if(source_rel STREQUAL "")
    set(source_rel ".")
  endif()
  target_compile_definitions(${name} PRIVATE OMBRY_SOURCE_DIR="${source_rel}")
  # CTest runs the binary in shards (cmake/OmbryShardTests.cmake), declared
  # when CTest starts from the tests the binary lists. One test by name:
  # <binary> --gtest_filter=Suite.Name.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_shards.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "\
set(OMBRY_TEST_NAME ${name})
set(OMBRY_TEST_BINARY \"$<TARGET_FILE:${name}>\")
set(OMBRY_TEST_WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(OMBRY_TEST_ENV \"OMBRY_SOURCE_DIR=${PROJECT_SOURCE_DIR}\")
set(OMBRY_TESTS_PER_SHARD ${OMBRY_TESTS_PER_SHARD})
include(\"${PROJECT_SOURCE_DIR}/cmake/OmbryShardTests.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# ombry_fuzzer(<name> SOURCES <entry> [<support>...] DEPS ...)
# A libFuzzer target; its seed corpus lives in fuzz/<area>/corpus/<name>.
# The targets of one folder build into one executable, fuzzers_<area>: a link
# of the sanitizer libraries costs more than most targets' code, and one
# folder's targets mostly share their headers and libraries. The entry files
# (the first source of each target) compile OMBRY_LIBRARY_BATCH at a time,
# each with its LLVMFuzzerTestOneInput renamed to an entry of its own;
# support sources compile once per folder. The executable runs the entry
# named by what it is called as, fuzz_<name>, a hard link beside it (so
# fuzz_<name> runs as if it were the target's own binary).
function(ombry_fuzzer name)
  if(NOT OMBRY_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT name MATCHES "^[a-z0-9_]+$")
    message(FATAL_ERROR "fuzz target name '${name}': lower-case letters, digits and _ only")
  endif()
  # scripts/fuzz-run finds seeds by the target's name; a corpus under any
  # other name is silently never replayed.
  if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    message(WARNING "fuzz target '${name}' has no seed corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  endif()
  list(POP_FRONT ARG_SOURCES entry)
  get_filename_component(entry ${entry} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(pending DIRECTORY PROPERTY OMBRY_FOLDER_FUZZERS)
  if(NOT pending)
    # Once per folder, after its CMakeLists has declared every target.
    cmake_language(DEFER CALL ombry_fuzz_driver)
  endif()
  set_property(DIRECTORY APPEND PROPERTY OMBRY_FOLDER_FUZZERS ${name})
  set_property(DIRECTORY APPEND PROPERTY OMBRY_FOLDER_FUZZ_ENTRIES ${entry})
  set_property(DIRECTORY APPEND PROPERTY OMBRY_FOLDER_FUZZ_SUPPORT ${ARG_SOURCES})
  set_property(DIRECTORY APPEND PROPERTY OMBRY_FOLDER_FUZZ_DEPS ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY OMBRY_FUZZERS fuzz_${name})
endfunction()

# The folder's executable (see ombry_fuzzer): the entry files in batches, a
# generated dispatcher that picks the entry by the name it runs as, and a
# hard link per target.
function(ombry_fuzz_driver)
  get_property(names DIRECTORY PROPERTY OMBRY_FOLDER_FUZZERS)
  get_property(entries DIRECTORY PROPERTY OMBRY_FOLDER_FUZZ_ENTRIES)
  get_property(support DIRECTORY PROPERTY OMBRY_FOLDER_FUZZ_SUPPORT)
  get_property(deps DIRECTORY PROPERTY OMBRY_FOLDER_FUZZ_DEPS)
  list(REMOVE_DUPLICATES support)
  list(REMOVE_DUPLICATES deps)
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(driver fuzzers_${area})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${driver}_batches)
  set(sources ${support})
  set(decls "")
  set(table "")
  set(content "")
  set(in_batch 0)
  set(index 0)
  foreach(n entry IN ZIP_LISTS names entries)
    string(APPEND decls "extern \"C\" int ombry_fuzz_entry_${n}(const std::uint8_t*, std::size_t);\n")
    string(APPEND table "    {\"${n}\", ombry_fuzz_entry_${n}},\n")
    file(RELATIVE_PATH rel ${dir} ${entry})
    string(APPEND content "#define LLVMFuzzerTestOneInput ombry_fuzz_entry_${n}\n"
                          "#include \"${rel}\"\n#undef LLVMFuzzerTestOneInput\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL OMBRY_LIBRARY_BATCH)
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND sources ${dir}/batch_${index}.cpp)
      set(content "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND sources ${dir}/batch_${index}.cpp)
  endif()
  file(GLOB stale ${dir}/batch_*.cpp)
  list(REMOVE_ITEM stale ${sources})
  if(stale)
    file(REMOVE ${stale})
  endif()
  set_source_files_properties(${entries} PROPERTIES HEADER_FILE_ONLY ON)
  set(dispatcher ${CMAKE_CURRENT_BINARY_DIR}/${driver}.cpp)
  file(CONFIGURE OUTPUT ${dispatcher} CONTENT "\
// Generated by ombry_fuzz_driver (cmake/OmbryTargets.cmake).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

@decls@
namespace {
struct FuzzEntry {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};
constexpr FuzzEntry kFuzzEntries[] = {
@table@};
int (*chosen_entry)(const std::uint8_t*, std::size_t) = nullptr;
}  // namespace

extern \"C\" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  const char* self = (*argv)[0];
  const char* slash = std::strrchr(self, '/');
  const char* name = slash != nullptr ? slash + 1 : self;
  if (std::strncmp(name, \"fuzz_\", 5) == 0) name += 5;
  for (const FuzzEntry& e : kFuzzEntries) {
    if (std::strcmp(e.name, name) == 0) {
      chosen_entry = e.run;
      return 0;
    }
  }
  std::fprintf(stderr, \"run this as fuzz_<target>, a link beside it; targets:\");
  for (const FuzzEntry& e : kFuzzEntries) std::fprintf(stderr, \" %s\", e.name);
  std::fprintf(stderr, \"\\n\");
  std::exit(2);
}

extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return chosen_entry(data, size);
}
" @ONLY)
  # The entry files stay in the target for editors and the lint stage's
  # lookup, compiled through their batch only.
  add_executable(${driver} ${dispatcher} ${sources} ${entries})
  target_compile_options(${driver} PRIVATE ${OMBRY_WARNINGS} ${OMBRY_COMMON_FLAGS}
                         ${OMBRY_FUZZ_COVERAGE})
  target_include_directories(${driver} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${driver} PRIVATE ${deps})
  target_link_options(${driver} PRIVATE -fsanitize=fuzzer)
  foreach(n IN LISTS names)
    set(link $<TARGET_FILE_DIR:${driver}>/fuzz_${n})
    add_custom_command(TARGET ${driver} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E rm -f ${link}
      COMMAND ${CMAKE_COMMAND} -E create_hardlink $<TARGET_FILE:${driver}> ${link}
      BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${n}
      VERBATIM)
  endforeach()
endfunction()

# ombry_bench(<name> SOURCES ... DEPS ...)
function(ombry_bench name)
  if(NOT OMBRY_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_compile_options(bench_${name} PRIVATE ${OMBRY_WARNINGS} ${OMBRY_COMMON_FLAGS})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# ombry_folder(<name> [RECURSE] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# The usual folder: every .cpp beside this CMakeLists (and below it with
# RECURSE, except in tests/ folders) makes library ombry_<name>; every .cpp in
# tests/ makes one test binary <name>_tests. Adds nothing while the folder
# has no sources yet. Sub-folders that are libraries of their own are left
# out of RECURSE by EXCLUDE_DIRS. BATCH and BATCH_SOLO go to ombry_library.
function(ombry_folder name)
  cmake_parse_arguments(ARG "RECURSE;TEST_PER_FILE;BATCH" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE_DIRS;BATCH_SOLO" ${ARGN})
  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${here}/*.cpp)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${here}/*/tests/*.cpp ${here}/tests/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${here}/*.cpp)
    file(GLOB tests CONFIGURE_DEPENDS ${here}/tests/*.cpp)
  endif()
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  foreach(d IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${here}/${d}/")
    list(FILTER tests EXCLUDE REGEX "^${here}/${d}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  set(batch)
  if(ARG_BATCH)
    set(batch BATCH BATCH_SOLO ${ARG_BATCH_SOLO})
  endif()
  ombry_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS} ${batch})
  # Shared test helpers: tests/*_fixture.cpp go into every test binary.
  set(fixtures ${tests})
  list(FILTER fixtures INCLUDE REGEX "_fixture\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_fixture\\.cpp$")
  if(tests AND ARG_TEST_PER_FILE)
    # One binary per test file, so owners of one folder never block each other.
    foreach(t IN LISTS tests)
      get_filename_component(stem ${t} NAME_WE)
      ombry_test(${name}_${stem} SOURCES ${t} ${fixtures} DEPS ombry_${name} ${ARG_TEST_DEPS})
    endforeach()
  elseif(tests)
    ombry_test(${name}_tests SOURCES ${tests} ${fixtures} DEPS ombry_${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
