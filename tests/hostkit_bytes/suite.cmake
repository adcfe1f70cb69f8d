qx_add_suite(hostkit_bytes LIBRARIES qxhostkit)
