# SingleFlight's joins: nothing running, so it also runs under AddressSanitizer.
qel_add_test(single_flight SOURCES backend/tst_single_flight.cpp LINK qel_backend)
qel_asan_suite(single_flight)
# The URL policy, and the network clients' refusal of what it refuses.
qel_add_test(network_access SOURCES backend/tst_network_access.cpp LINK qel_backend)
qel_asan_suite(network_access)
