# The qx tool's suite runs the built qx (qx.exe under Wine) as a person would.
qx_add_suite(qxtool LIBRARIES qx_third_party qxhostkit qxverify)
add_dependencies(test_qxtool qx_tool)
target_compile_definitions(test_qxtool PRIVATE QX_TOOL_FILE="$<TARGET_FILE_NAME:qx_tool>")
