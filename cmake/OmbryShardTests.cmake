# Read by CTest when it starts (a test include file), once per test binary:
# lists the binary's tests and declares one CTest test per shard of about
# OMBRY_TESTS_PER_SHARD of them, run through GoogleTest's own sharding. One
# process per shard instead of one per test: a sanitizer binary's start-up
# costs more than most of its tests, and shards still spread over the cores.
#
# Set by the including file: OMBRY_TEST_NAME, OMBRY_TEST_BINARY,
# OMBRY_TEST_WORKDIR, OMBRY_TEST_ENV, OMBRY_TESTS_PER_SHARD.
if(NOT EXISTS "${OMBRY_TEST_BINARY}")
  add_test("${OMBRY_TEST_NAME}_NOT_BUILT" "${OMBRY_TEST_NAME}_NOT_BUILT")
  return()
endif()
# The count of the last listing is kept beside the binary, keyed by the
# binary's time and size: CTest reads every include file on every start,
# even for one test by name, and listing all the sanitizer binaries took
# ten to thirty seconds each time. A stale count would change only how the
# tests are split between shards, never which of them run.
set(count 0)
set(listing_cache "${OMBRY_TEST_WORKDIR}/${OMBRY_TEST_NAME}_count.txt")
file(TIMESTAMP "${OMBRY_TEST_BINARY}" stamp "%Y%m%d%H%M%S" UTC)
file(SIZE "${OMBRY_TEST_BINARY}" size)
set(key "${stamp} ${size}")
if(EXISTS "${listing_cache}")
  file(READ "${listing_cache}" cached)
  if(cached MATCHES "^${key} ([0-9]+)$")
    set(count ${CMAKE_MATCH_1})
  endif()
endif()
if(count EQUAL 0)
  execute_process(
    COMMAND "${OMBRY_TEST_BINARY}" --gtest_list_tests
    WORKING_DIRECTORY "${OMBRY_TEST_WORKDIR}"
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE listed
    TIMEOUT 120)
  if(listed EQUAL 0)
    string(REGEX MATCHALL "\n  [^\n]+" names "\n${listing}")
    list(LENGTH names count)
  endif()
  if(count GREATER 0)
    file(WRITE "${listing_cache}" "${key} ${count}")
  endif()
endif()
if(count EQUAL 0)
  # Listing failed or found nothing: run the binary whole, so its failure shows.
  set(shards 1)
else()
  math(EXPR shards "(${count} + ${OMBRY_TESTS_PER_SHARD} - 1) / ${OMBRY_TESTS_PER_SHARD}")
endif()
math(EXPR last "${shards} - 1")
foreach(i RANGE ${last})
  set(test "${OMBRY_TEST_NAME}/${i}")
  add_test("${test}" "${OMBRY_TEST_BINARY}" --gtest_brief=1)
  set_tests_properties("${test}" PROPERTIES
    WORKING_DIRECTORY "${OMBRY_TEST_WORKDIR}"
    ENVIRONMENT "${OMBRY_TEST_ENV};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
endforeach()
