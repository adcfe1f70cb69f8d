# The qx tool's sources, named once here for the tool's build
# (tools/qx/CMakeLists.txt) and for the fuzz build (fuzz/CMakeLists.txt),
# which compiles them with its own instrumentation.
#
# QX_COMMAND_SOURCES: the commands. The tool, the differential tests and the
#   foreign-operations harness run the same ones, in process.
# QX_LOADER_SOURCES: how the commands reach the library, by loading it and
#   finding its one export; a harness that links the core instead gives its
#   own LoadExport.
# QX_MAIN_SOURCES: the program's command line.
# QX_MOUNT_SOURCES: qx mount, over FUSE (Linux); QX_NO_MOUNT_SOURCES: the
#   command that says it is not there (Windows).
set(QX_COMMAND_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/check_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compound_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disk_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/element_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header_facts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reg_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reserved_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standard_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stat_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tree_commands.cpp)
set(QX_LOADER_SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_loader.cpp)
set(QX_MAIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
set(QX_MOUNT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/compound_mount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mount_command.cpp)
set(QX_NO_MOUNT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/mount_unavailable.cpp)
