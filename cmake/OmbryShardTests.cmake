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
execute_process(
  COMMAND "${OMBRY_TEST_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${OMBRY_TEST_WORKDIR}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE listed
  TIMEOUT 120)
set(count 0)
if(listed EQUAL 0)
  string(REGEX MATCHALL "\n  [^\n]+" names "\n${listing}")
  list(LENGTH names count)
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
