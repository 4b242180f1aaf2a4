# Platform pieces: one interface per concern, the form for this platform compiled beside it.
# The Windows forms without Qt are also cross-compiled and run under Wine on Linux
# (platform/windows/), so a mistake in one fails the Linux CI too.
set(QEL_PLATFORM_CONCERNS
  secret_protection machine_id system_installer installed_programs termination_requests terminal
  process_probe dll_search resume_events)
target_sources(qel_backend PRIVATE
  platform/system_proxy.h
  platform/keyring.h
  platform/desktop_entries.cpp platform/desktop_entries.h
  platform/login_entries.cpp platform/login_entries.h platform/key_file_escapes.h)
foreach(concern IN LISTS QEL_PLATFORM_CONCERNS)
  target_sources(qel_backend PRIVATE platform/${concern}.h)
endforeach()
if(WIN32)
  set(_form windows)
  target_sources(qel_backend PRIVATE
    platform/windows_text.h
    platform/internet_settings_windows.cpp platform/internet_settings_windows.h
    platform/run_keys_windows.cpp platform/run_keys_windows.h)
  # Registry and Internet Settings, the user's data protection, Authenticode, the shell.
  target_link_libraries(qel_backend PUBLIC advapi32 wininet crypt32 wintrust shell32)
  # The hidden window that hears the system resume.
  target_link_libraries(qel_backend PUBLIC user32)
else()
  set(_form linux)
endif()
foreach(concern IN LISTS QEL_PLATFORM_CONCERNS ITEMS system_proxy keyring login_entries)
  target_sources(qel_backend PRIVATE platform/${concern}_${_form}.cpp)
endforeach()
