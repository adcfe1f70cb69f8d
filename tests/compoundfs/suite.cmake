qx_add_suite(compoundfs LIBRARIES qxverify)
