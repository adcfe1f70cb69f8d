# The POSIX layer's own seams (system-call table, heap countdown): Linux only.
if(NOT QX_WINDOWS)
  qx_add_suite(posixlayer)
endif()
