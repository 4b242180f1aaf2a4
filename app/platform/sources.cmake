# Platform pieces: one interface per concern, the form for this platform compiled beside it.
target_sources(qel_backend PRIVATE platform/system_proxy.h)
if(WIN32)
  target_sources(qel_backend PRIVATE platform/system_proxy_windows.cpp)
  target_link_libraries(qel_backend PUBLIC wininet advapi32)
else()
  target_sources(qel_backend PRIVATE platform/system_proxy_linux.cpp)
endif()
