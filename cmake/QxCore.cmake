# The core (src/: framework, native, adapters, compound and the platform layer) is
# compiled once, as an object library, and linked twice: into the shipped
# library (qx.dll / libqx.so) and into the static qxcore that internal tests use.
# Core code is freestanding-clean on both builds: no exceptions, no RTTI.

set(QX_CORE_DIRS framework native adapters compound platform/${QX_PLATFORM})
set(QX_CORE_SOURCES)
foreach(dir ${QX_CORE_DIRS})
  file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  list(APPEND QX_CORE_SOURCES ${dir_sources})
endforeach()

# Module entry points and the freestanding runtime belong to the shipped binary only.
set(QX_ENTRY_SOURCES
  ${CMAKE_SOURCE_DIR}/src/framework/module_entry_posix.cpp
  ${CMAKE_SOURCE_DIR}/src/framework/module_entry_windows.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/runtime.cpp)
list(REMOVE_ITEM QX_CORE_SOURCES ${QX_ENTRY_SOURCES})

set(QX_CORE_FLAGS -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
    -fno-threadsafe-statics)
if(QX_WINDOWS)
  list(APPEND QX_CORE_FLAGS -fno-asynchronous-unwind-tables -fno-stack-protector -mno-stack-arg-probe)
endif()

add_library(qxcore_objects OBJECT ${QX_CORE_SOURCES})
target_include_directories(qxcore_objects PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
target_compile_options(qxcore_objects PRIVATE ${QX_WARNINGS} ${QX_STRICT_WARNINGS} ${QX_CORE_FLAGS})

add_library(qxcore STATIC $<TARGET_OBJECTS:qxcore_objects>)
target_include_directories(qxcore PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)

if(QX_WINDOWS)
  # Import library for exactly the native calls we name, from our own .def.
  set(QX_NTDLL_IMPORT ${CMAKE_BINARY_DIR}/libntdll_qx.a)
  add_custom_command(
    OUTPUT ${QX_NTDLL_IMPORT}
    COMMAND ${QX_DLLTOOL} -d ${CMAKE_SOURCE_DIR}/src/platform/windows/ntdll.def -l ${QX_NTDLL_IMPORT} -k
    DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/windows/ntdll.def
    COMMENT "Import library for ntdll.dll")
  add_custom_target(qx_ntdll_import DEPENDS ${QX_NTDLL_IMPORT})
  add_library(qx_ntdll STATIC IMPORTED GLOBAL)
  set_target_properties(qx_ntdll PROPERTIES IMPORTED_LOCATION ${QX_NTDLL_IMPORT})
  add_dependencies(qx_ntdll qx_ntdll_import)
  target_link_libraries(qxcore PUBLIC qx_ntdll)

  add_library(qx SHARED $<TARGET_OBJECTS:qxcore_objects>
    ${CMAKE_SOURCE_DIR}/src/framework/module_entry_windows.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/runtime.cpp)
  target_include_directories(qx PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(qx PRIVATE ${QX_WARNINGS} ${QX_STRICT_WARNINGS} ${QX_CORE_FLAGS})
  set_target_properties(qx PROPERTIES PREFIX "" OUTPUT_NAME qx)
  # Freestanding: no CRT, no libstdc++; libgcc for what the compiler emits
  # (64-bit division, stack probes), ntdll for everything else.
  target_link_options(qx PRIVATE -nostdlib -static-libgcc -Wl,--kill-at
    -Wl,-e,_DllMainCRTStartup@12 -Wl,--no-insert-timestamp)
  target_link_libraries(qx PRIVATE ${QX_NTDLL_IMPORT} gcc)
  add_dependencies(qx qx_ntdll_import)
else()
  add_library(qx SHARED $<TARGET_OBJECTS:qxcore_objects>
    ${CMAKE_SOURCE_DIR}/src/framework/module_entry_posix.cpp)
  target_include_directories(qx PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(qx PRIVATE ${QX_WARNINGS} ${QX_STRICT_WARNINGS} ${QX_CORE_FLAGS})
  target_link_options(qx PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/platform/posix/libqx.map
    -Wl,--no-undefined)
  set_target_properties(qx PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/posix/libqx.map)
endif()
