# The stream classes run against the reference host.
qx_add_suite(streams LIBRARIES qxhostkit)
