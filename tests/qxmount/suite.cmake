# qx mount driven through the shell as a person would; it needs the built qx.
qx_add_suite(qxmount)
add_dependencies(test_qxmount qx_tool)
target_compile_definitions(test_qxmount PRIVATE QX_TOOL_FILE="$<TARGET_FILE_NAME:qx_tool>")
