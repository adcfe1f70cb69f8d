# The host's hive list is read once, when the registry namespace is first
# built: a suite of its own, so that its process sets the list first. Linux
# only (under Wine the platform's own hive list answers).
if(NOT QX_WINDOWS)
  qx_add_suite(hivelist)
endif()
