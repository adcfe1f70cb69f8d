# The differential tester drives the qx commands in process, so it builds
# the tool's command sources (all but its main and the FUSE mount, which no
# sequence uses) into its own program.
file(GLOB qx_command_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/qx/*.cpp)
list(FILTER qx_command_sources EXCLUDE REGEX
  "/(main|compound_mount|mount_command|mount_unavailable)\\.cpp$")
qx_add_suite(differential LIBRARIES qxhostkit qxverify qx_third_party)
target_sources(test_differential PRIVATE ${qx_command_sources})
target_include_directories(test_differential PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/include)
if(QX_WINDOWS)
  target_link_libraries(test_differential PRIVATE shell32)
endif()

# Its fuzz harness's seeds and findings are replayed by tests/fuzz_replay
# (check_fuzz_replay_foreign_operations): CI runs what is known, the same way
# every time; scripts/fuzz runs the search.
