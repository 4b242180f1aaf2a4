# Signs files with signtool, then checks each signature; fails loudly when either step fails.
# Run by the install step and by CPack after the installer is made:
#   cmake -DSIGNTOOL=... -DCERT=... [-DTIMESTAMP_URL=...] -DFILES="a;b" -P sign-files.cmake
# CERT is a .pfx file, or the SHA-1 thumbprint of a certificate in the user's store. The .pfx's
# password comes only from the environment (QEL_SIGN_PASSWORD), so it never lands in a cache or log.
foreach(var SIGNTOOL CERT FILES)
  if(NOT ${var})
    message(FATAL_ERROR "sign-files: ${var} is not given")
  endif()
endforeach()

if(CERT MATCHES "^[0-9A-Fa-f]+$" AND NOT EXISTS "${CERT}")
  set(_which /sha1 ${CERT})
else()
  if(NOT EXISTS "${CERT}")
    message(FATAL_ERROR "sign-files: no certificate file ${CERT}")
  endif()
  set(_which /f "${CERT}")
  if(DEFINED ENV{QEL_SIGN_PASSWORD})
    list(APPEND _which /p "$ENV{QEL_SIGN_PASSWORD}")
  endif()
endif()
set(_stamp)
if(TIMESTAMP_URL)
  set(_stamp /tr "${TIMESTAMP_URL}" /td SHA256)
else()
  message(WARNING "sign-files: no time-stamp server; the signatures end with the certificate")
endif()

foreach(file IN LISTS FILES)
  execute_process(COMMAND "${SIGNTOOL}" sign /fd SHA256 ${_which} ${_stamp} "${file}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sign-files: signing ${file} failed: ${err}")
  endif()
  execute_process(COMMAND "${SIGNTOOL}" verify /pa "${file}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sign-files: the signature of ${file} does not verify: ${err}")
  endif()
  message(STATUS "signed ${file}")
endforeach()
