# The qx tool's suite runs the built qx (qx.exe under Wine) as a person would.
qx_add_suite(qxtool LIBRARIES qx_third_party qxhostkit qxverify)
add_dependencies(test_qxtool qx_tool)
target_compile_definitions(test_qxtool PRIVATE QX_TOOL_FILE="$<TARGET_FILE_NAME:qx_tool>")
# The failure text table is tested directly too.
target_sources(test_qxtool PRIVATE ${CMAKE_SOURCE_DIR}/tools/qx/failure.cpp)
