# Every fuzz harness, built with the replay driver instead of libFuzzer, runs
# each of its seeds (fuzz/seeds/NAME) and past findings (fuzz/findings/NAME)
# once under the native build's sanitizers: a check of seconds, not a timed
# fuzzing run (scripts/fuzz does those). Linux only, as the fuzz build is.
if(NOT QX_WINDOWS)
  file(GLOB harnesses CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzzer.cpp)
  foreach(source ${harnesses})
    get_filename_component(harness ${source} NAME_WE)
    string(REGEX REPLACE "_fuzzer$" "" name ${harness})
    add_executable(replay_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE qx_test_support qxverify)
    target_compile_options(replay_${name} PRIVATE ${QX_WARNINGS} ${QX_STRICT_WARNINGS})
    add_test(NAME check_fuzz_replay_${name}
      COMMAND replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/seeds/${name}
              ${CMAKE_SOURCE_DIR}/fuzz/findings/${name})
    set_tests_properties(check_fuzz_replay_${name} PROPERTIES TIMEOUT 300)
  endforeach()
  # The differential tester's harness runs the qx commands in process, as its
  # fuzz build does, over the linked core instead of a loaded library (it
  # gives its own LoadExport), with the host kit and the sequence model.
  if(TARGET replay_foreign_operations)
    target_sources(replay_foreign_operations PRIVATE
      ${CMAKE_SOURCE_DIR}/tests/differential/sequence.cpp
      ${CMAKE_SOURCE_DIR}/tests/differential/held_file.cpp)
    target_link_libraries(replay_foreign_operations PRIVATE qx_commands)
  endif()
endif()
