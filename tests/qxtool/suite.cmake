# The qx tool's suite runs the built qx (qx.exe under Wine) as a person would;
# the failure text table (in the commands' library) is tested directly too.
qx_add_suite(qxtool LIBRARIES qx_commands)
add_dependencies(test_qxtool qx_tool)
target_compile_definitions(test_qxtool PRIVATE QX_TOOL_FILE="$<TARGET_FILE_NAME:qx_tool>")
