# Windows with MSVC and vcpkg: what an installed Qel holds (the client, qel-cli, fenwor.dll, the Qt
# runtime that windeployqt gathers, the other DLLs they load), signed with signtool when a
# certificate is given, and the NSIS installer of windows-installer.cmake made by CPack. Included
# by the top-level CMakeLists.txt on Windows only.

# Certificate: a .pfx file or the SHA-1 thumbprint of one in the user's certificate store. Its
# password is read from the environment variable QEL_SIGN_PASSWORD when signing, never stored here.
set(QEL_SIGN_CERT "$ENV{QEL_SIGN_CERT}" CACHE STRING
  "Code-signing certificate (.pfx path or SHA-1 thumbprint); empty: nothing is signed")
set(QEL_SIGN_TIMESTAMP_URL "$ENV{QEL_SIGN_TIMESTAMP_URL}" CACHE STRING
  "RFC 3161 time-stamp server for signtool; empty: signatures carry no time stamp")
if(QEL_SIGN_CERT)
  set(_pf86 "ProgramFiles(x86)")
  file(GLOB _kits "$ENV{${_pf86}}/Windows Kits/10/bin/10.*/x64")
  list(SORT _kits COMPARE NATURAL ORDER DESCENDING)
  find_program(QEL_SIGNTOOL signtool HINTS "$ENV{WindowsSdkVerBinPath}/x64" ${_kits})
  if(NOT QEL_SIGNTOOL)
    message(FATAL_ERROR "QEL_SIGN_CERT is set but signtool was not found (install the Windows SDK)")
  endif()
endif()

# Everything at the top of the install folder: the executables find fenwor.dll and the Qt DLLs
# beside themselves.
if(MINGW)
  # Cross-built with MinGW-w64 (scripts/build-windows): no windeployqt here. scripts/windows-deploy
  # gathers the QML modules the app imports (the host's qmlimportscanner), the plugins, qt.conf and
  # then every DLL by the import tables, and strips what it deployed.
  install(TARGETS qel qel-cli RUNTIME DESTINATION .)
  install(FILES $<TARGET_FILE:fenwor> DESTINATION .)
  find_program(QEL_PYTHON3 python3 REQUIRED)
  # Found in app/'s scope; its folders are wanted here.
  find_package(Qt6 REQUIRED COMPONENTS Core)
  find_program(QEL_QMLIMPORTSCANNER qmlimportscanner
    HINTS "${QT_HOST_PATH}/lib/qt6/libexec" "${QT_HOST_PATH}/libexec" /usr/lib/qt6/libexec REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  install(CODE "
    execute_process(COMMAND \"${QEL_PYTHON3}\" \"${PROJECT_SOURCE_DIR}/scripts/windows-deploy\" \"\${CMAKE_INSTALL_PREFIX}\"
        --qt-prefix \"${QT6_INSTALL_PREFIX}\" --qml-root \"$<TARGET_PROPERTY:qel_app,QT_QML_MODULE_OUTPUT_DIRECTORY>\"
        --qmlimportscanner \"${QEL_QMLIMPORTSCANNER}\" --strip
        --search \"${QT6_INSTALL_PREFIX}/bin\"
        \"\${CMAKE_INSTALL_PREFIX}/qel.exe\" \"\${CMAKE_INSTALL_PREFIX}/qel-cli.exe\" \"\${CMAKE_INSTALL_PREFIX}/fenwor.dll\"
      COMMAND_ERROR_IS_FATAL ANY)
  ")
else()
  install(TARGETS qel qel-cli RUNTIME DESTINATION . RUNTIME_DEPENDENCY_SET qel_runtime)
  install(FILES $<TARGET_FILE:fenwor> DESTINATION .)
  # The web screens' own QML module, loaded from beside the executable with the first web screen
  # (only in builds that embed the pages).
  if(TARGET qel_web)
    install(FILES $<TARGET_FILE:qel_web> "$<TARGET_FILE_DIR:qel_web>/qmldir" DESTINATION QelWeb)
  endif()
  # The DLLs that vcpkg built (OpenSSL, libqrencode, QCoro, ...); Windows' own stay out. The Qt
  # libraries and plugins come from windeployqt below.
  install(RUNTIME_DEPENDENCY_SET qel_runtime DESTINATION .
    DIRECTORIES "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin"
    PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
    POST_EXCLUDE_REGEXES "[\\\\/][Ss]ystem32[\\\\/]" "[\\\\/][Ww]indows[\\\\/]")

  if(TARGET Qt6::windeployqt)
    set(_windeployqt "$<TARGET_FILE:Qt6::windeployqt>")
  else()
    find_program(QEL_WINDEPLOYQT windeployqt
      HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" "${QT6_INSTALL_PREFIX}/tools/Qt6/bin"
      REQUIRED)
    set(_windeployqt "${QEL_WINDEPLOYQT}")
  endif()
  # The QML the app imports is found by scanning its sources; without the web engine, the module as
  # built, where WebScreen.qml is the screen that imports no engine.
  if(QEL_WEB_ENGINE)
    set(_qel_qmldir "${PROJECT_SOURCE_DIR}/app")
  else()
    set(_qel_qmldir "$<TARGET_PROPERTY:qel_app,QT_QML_MODULE_OUTPUT_DIRECTORY>")
  endif()
  install(CODE "
    execute_process(COMMAND \"${_windeployqt}\"
        $<IF:$<CONFIG:Debug>,--debug,--release> --no-translations --compiler-runtime
        --qmldir \"${_qel_qmldir}\" --dir \"\${CMAKE_INSTALL_PREFIX}\"
        \"\${CMAKE_INSTALL_PREFIX}/qel.exe\" \"\${CMAKE_INSTALL_PREFIX}/qel-cli.exe\"
      COMMAND_ERROR_IS_FATAL ANY)
  ")

endif()

if(QEL_SIGN_CERT)
  # Our own binaries; the installer itself is signed after CPack made it.
  install(CODE "
    execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DSIGNTOOL=${QEL_SIGNTOOL}\" \"-DCERT=${QEL_SIGN_CERT}\"
        \"-DTIMESTAMP_URL=${QEL_SIGN_TIMESTAMP_URL}\"
        \"-DFILES=\${CMAKE_INSTALL_PREFIX}/qel.exe;\${CMAKE_INSTALL_PREFIX}/qel-cli.exe;\${CMAKE_INSTALL_PREFIX}/fenwor.dll\"
        -P \"${PROJECT_SOURCE_DIR}/cmake/sign-files.cmake\"
      COMMAND_ERROR_IS_FATAL ANY)
  ")
endif()

# The installer itself: the one definition both Windows builders use.
include("${CMAKE_CURRENT_LIST_DIR}/windows-installer.cmake")
