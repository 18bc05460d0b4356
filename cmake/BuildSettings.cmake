# The values the application runs with. They are compiled in as literals; the
# shipped binary has no file, flag or environment variable that changes them.
set(QUILLMET_WEB_ORIGIN "https://app.quillmet.com/" CACHE STRING "Web application origin")
set(QUILLMET_UPDATE_ENDPOINT "https://releases.quillmet.com/releases/latest.json" CACHE STRING "Update manifest URL")
set(QUILLMET_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDc4RUFBMDYxQkFGNTBDMwpSV1REVUs4YkJxcU9SMW9NMG5YNUFUWGtQUGtwWW1PWTZNMi9LdlVMbWo5b0ZQZlByUUpFQkFjWgo="
    CACHE STRING "Update-signing public key: base64 of a minisign .pub file")
set(QUILLMET_UPDATE_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM roots the updater trusts, embedded")
set(QUILLMET_PROBE_ADDRESS "1.1.1.1:53" CACHE STRING "IPv4 address and port the connectivity probe connects to")

if(NOT DEFINED CACHE{QUILLMET_BUILD_CODE})
  execute_process(COMMAND git rev-parse --short=8 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _code OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _code_rc ERROR_QUIET)
  if(NOT _code_rc EQUAL 0 OR NOT _code MATCHES "^[0-9a-f]+$")
    set(_code "00000000")
  endif()
  string(SUBSTRING "${_code}00000000" 0 8 _code)
  set(QUILLMET_BUILD_CODE "${_code}" CACHE STRING "Eight lower-case hex digits identifying the build")
endif()
if(NOT QUILLMET_BUILD_CODE MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "QUILLMET_BUILD_CODE must be 8 lower-case hex digits")
endif()

# A settings library: one generated source of literals and its embedded roots.
# The shipped binary links the release one; the test suite links a loopback
# one whose origin, update server and roots are the test rig's.
function(quillmet_settings_library name origin endpoint pubkey ca_bundle probe code webview_cert)
  set(SETTING_WEB_ORIGIN "${origin}")
  set(SETTING_UPDATE_ENDPOINT "${endpoint}")
  set(SETTING_UPDATE_PUBKEY "${pubkey}")
  set(SETTING_PROBE_ADDRESS "${probe}")
  set(SETTING_BUILD_CODE "${code}")
  set(SETTING_NAME "${name}")
  configure_file(${CMAKE_SOURCE_DIR}/src/app/build_settings.cpp.in
                 ${CMAKE_BINARY_DIR}/settings/${name}.cpp @ONLY)
  embed_file(ca_src ${name}_ca_bundle ${ca_bundle})
  set(sources ${CMAKE_BINARY_DIR}/settings/${name}.cpp ${ca_src})
  if(webview_cert)
    embed_file(cert_src ${name}_webview_cert ${webview_cert})
    list(APPEND sources ${cert_src})
    set_source_files_properties(${CMAKE_BINARY_DIR}/settings/${name}.cpp
                                PROPERTIES COMPILE_DEFINITIONS QUILLMET_HAS_WEBVIEW_CERT=1)
  endif()
  add_library(${name} STATIC ${sources})
  # Defines what app/build_settings.h declares.
  quillmet_include_line(${name})
endfunction()
