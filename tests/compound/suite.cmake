# The engine's suite, and (native build only) a short fixed-time run of the
# open fuzzer on its seeds, counted as one check.
qx_add_suite(compound)
if(NOT QX_WINDOWS)
  add_test(NAME check_fuzz_open COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz open 20)
  # Every fuzz check builds in build/fuzz, so they take turns.
  set_tests_properties(check_fuzz_open PROPERTIES TIMEOUT 900 RESOURCE_LOCK build_fuzz)
endif()
