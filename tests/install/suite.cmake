# cmake --install gives a package a host builds against: the README's hosting
# example (consumer/) is built with find_package(qx) against a fresh install
# and run on a packed examples/. Native only (it runs the built programs).
if(NOT QX_WINDOWS)
  string(JOIN " " qx_consumer_flags ${QX_SANITIZER_FLAGS})
  add_test(NAME check_install
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-install.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
            "${qx_consumer_flags}")
  set_tests_properties(check_install PROPERTIES TIMEOUT 600)
endif()
