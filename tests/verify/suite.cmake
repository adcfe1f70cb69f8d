qx_add_suite(verify LIBRARIES qxverify)
