# The differential tester drives the qx commands in process, so it builds
# the tool's command sources (all but its main) into its own program.
file(GLOB qx_command_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/qx/*.cpp)
list(FILTER qx_command_sources EXCLUDE REGEX "/main\\.cpp$")
qx_add_suite(differential LIBRARIES qxhostkit qxverify qx_third_party)
target_sources(test_differential PRIVATE ${qx_command_sources})
target_include_directories(test_differential PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/include)
if(QX_WINDOWS)
  target_link_libraries(test_differential PRIVATE shell32)
endif()

# Natively, a short run of the fuzz harness over the same sequences. It
# shares build/fuzz with the open fuzzer's run, so the two take turns.
if(NOT QX_WINDOWS)
  add_test(NAME check_fuzz_foreign_operations
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz foreign_operations 15 -- -max_len=131072)
  set_tests_properties(check_fuzz_foreign_operations PROPERTIES TIMEOUT 900)
  if(TEST check_fuzz_open)
    set_tests_properties(check_fuzz_open check_fuzz_foreign_operations PROPERTIES
      RESOURCE_LOCK build_fuzz)
  endif()
endif()
