# The compound file system over an in-memory byte array, linked with the
# static core (no shipped binary, no host): streams against memcpy, lookups,
# creation.
add_executable(bench_compound ${CMAKE_CURRENT_LIST_DIR}/compound_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/memory_lock_bytes.cpp)
target_include_directories(bench_compound PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_compound PRIVATE qxcore benchmark::benchmark)
