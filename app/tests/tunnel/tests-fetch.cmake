# plainFetch against the devserver's faults, also under AddressSanitizer (a time limit that fires
# ends the reply from inside its own timer).
qel_add_test(plain_fetch SOURCES tunnel/tst_plain_fetch.cpp LINK qel_services)
add_dependencies(tst_plain_fetch qel-devserver)
qel_asan_suite(plain_fetch)
