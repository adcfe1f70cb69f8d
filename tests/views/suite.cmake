# Views of file systems, and (native build only) a short fixed-time run of the
# view-path fuzzer on its seeds, counted as one check.
qx_add_suite(views)
if(NOT QX_WINDOWS)
  add_test(NAME check_fuzz_view_paths COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz view_paths 10)
  set_tests_properties(check_fuzz_view_paths PROPERTIES TIMEOUT 900 RESOURCE_LOCK build_fuzz)
endif()
