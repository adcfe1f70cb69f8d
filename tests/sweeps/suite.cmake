# The sweeps: every public operation under every allocation failure and every
# failing call of the byte array (both builds) and of the system (Linux).
qx_add_suite(sweeps LIBRARIES qxverify qxhostkit)
