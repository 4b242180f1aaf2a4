# SingleFlight's joins: nothing running, so it also runs under AddressSanitizer.
qel_add_test(single_flight SOURCES backend/tst_single_flight.cpp LINK qel_backend)
qel_asan_suite(single_flight)
