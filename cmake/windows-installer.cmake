# The Qel installer for Windows (NSIS through CPack): one definition for both builders, CPack on
# Windows with MSVC (windows-package.cmake) and CPack with Debian's makensis on Linux for the
# MinGW build. Whatever includes it has already installed the program's files at the top of the
# install folder (qel.exe among them); this file ends by including CPack.
set(CPACK_GENERATOR NSIS)
# The NSIS lines below carry quotes and backslashes: handed to CPack exactly as written here.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME Qel)
set(CPACK_PACKAGE_VENDOR Qel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Qel VPN client")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Qel)
# Qel is 64-bit only: under the 64-bit Program Files whatever the installer's own bitness.
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_PACKAGE_FILE_NAME "Qel-Setup-${PROJECT_VERSION}-x64")
set(CPACK_PACKAGE_EXECUTABLES qel Qel)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME qel.exe)
set(CPACK_NSIS_DISPLAY_NAME Qel)
set(CPACK_NSIS_PACKAGE_NAME Qel)
# No "run Qel" box on the finish page: the installer runs elevated, and a program it starts would
# run with the administrator's rights and, for another account that approved the prompt, on that
# account's profile. NSIS has no built-in way to start it as the signed-in user; the Start-menu
# entry starts it as that user.
# An update installs over a running or older copy: the old one is removed first.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The uninstaller removes the install key but would leave its empty publisher key behind; only
# once everything else is gone is that key empty.
set(_qel_nsis_uninstalled "Function un.onUninstSuccess\n  DeleteRegKey /ifempty SHCTX \"Software\\Qel\"\nFunctionEnd")
if(QEL_SIGN_CERT)
  # Read by sign-files.cmake through CPack, after the installer exists.
  set(CPACK_QEL_SIGNTOOL "${QEL_SIGNTOOL}")
  set(CPACK_QEL_SIGN_CERT "${QEL_SIGN_CERT}")
  set(CPACK_QEL_SIGN_TIMESTAMP_URL "${QEL_SIGN_TIMESTAMP_URL}")
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/sign-package.cmake")
endif()
# A 64-bit installer where makensis has the 64-bit stubs (Debian's does; it also runs where
# only 64-bit Windows programs can, as under a 64-bit-only Wine), the classic 32-bit one otherwise.
find_program(QEL_MAKENSIS makensis PATHS "$ENV{ProgramFiles\(x86\)}/NSIS" "$ENV{ProgramFiles}/NSIS")
if(QEL_MAKENSIS)
  get_filename_component(_nsis_dir "${QEL_MAKENSIS}" DIRECTORY)
  foreach(_stubs "${_nsis_dir}/Stubs" "${_nsis_dir}/../share/nsis/Stubs")
    if(EXISTS "${_stubs}/lzma-amd64-unicode")
      set(_qel_nsis_target "Unicode true\n  Target amd64-unicode")
      break()
    endif()
  endforeach()
endif()
set(CPACK_NSIS_DEFINES "${_qel_nsis_target}\n${_qel_nsis_uninstalled}")
include(CPack)
