# CPack post-build script: signs the installers CPack just made (see windows-package.cmake).
set(SIGNTOOL "${CPACK_QEL_SIGNTOOL}")
set(CERT "${CPACK_QEL_SIGN_CERT}")
set(TIMESTAMP_URL "${CPACK_QEL_SIGN_TIMESTAMP_URL}")
set(FILES "${CPACK_PACKAGE_FILES}")
include("${CMAKE_CURRENT_LIST_DIR}/sign-files.cmake")
