# Built-in service hosts and app identities: build-time settings written into
# a generated header. The defaults are placeholders of the right shape; a
# release build passes the real values with -D. Each value is checked here so
# that a wrong one fails the configuration rather than every request.
set(VORN_AUTH_URL "https://auth.vexa.invalid" CACHE STRING "Sign-in web host")
set(VORN_API_BASE_URL "https://graph.pelinor.invalid" CACHE STRING "VR platform Graph API host")
set(VORN_PALTO_API_BASE_URL "https://palto.vexa.invalid" CACHE STRING "Documentation search host")
set(VORN_QDX_GRAPHAPI_BASE "https://graph.qdx.invalid" CACHE STRING "Account Graph API host")
set(VORN_DOCS_SITE_ORIGIN "https://developers.vexa.invalid" CACHE STRING "Documentation site origin")
set(VORN_RELEASE_FEED_ORIGIN "https://www.vexa.invalid" CACHE STRING "Public release-feed (appcast) host")
set(VORN_QDX_TOKEN_PREFIX "QDX" CACHE STRING "Token-type prefix of the app access token")
set(VORN_QDX_APP_ID "1000000000000001" CACHE STRING "The program's app id (16 digits)")
set(VORN_QDX_CLIENT_TOKEN "00000000000000000000000000000000" CACHE STRING
  "Client token of that app (32 lower-case hex digits)")
set(VORN_PLATFORM_TOKEN_PREFIX "PL" CACHE STRING "Token-type prefix of the default client token")
set(VORN_PELINOR_PLATFORM_APP_ID "100000000000001" CACHE STRING "VR platform app id (15 digits)")

function(vorn_check_setting name regex)
  if(NOT "${${name}}" MATCHES "${regex}")
    message(FATAL_ERROR "${name} must match ${regex}")
  endif()
endfunction()
foreach(host VORN_AUTH_URL VORN_API_BASE_URL VORN_PALTO_API_BASE_URL VORN_QDX_GRAPHAPI_BASE
    VORN_DOCS_SITE_ORIGIN VORN_RELEASE_FEED_ORIGIN)
  vorn_check_setting(${host} "^https://[A-Za-z0-9.-]+$")
endforeach()
vorn_check_setting(VORN_QDX_TOKEN_PREFIX "^[A-Z][A-Z][A-Z]$")
vorn_check_setting(VORN_QDX_APP_ID "^[0-9]+$")
vorn_check_setting(VORN_QDX_CLIENT_TOKEN "^[0-9a-f]+$")
vorn_check_setting(VORN_PLATFORM_TOKEN_PREFIX "^[A-Z][A-Z]$")
vorn_check_setting(VORN_PELINOR_PLATFORM_APP_ID "^[0-9]+$")
string(LENGTH "${VORN_QDX_APP_ID}" vorn_len)
if(NOT vorn_len EQUAL 16)
  message(FATAL_ERROR "VORN_QDX_APP_ID must have 16 digits")
endif()
string(LENGTH "${VORN_QDX_CLIENT_TOKEN}" vorn_len)
if(NOT vorn_len EQUAL 32)
  message(FATAL_ERROR "VORN_QDX_CLIENT_TOKEN must have 32 hex digits")
endif()
string(LENGTH "${VORN_PELINOR_PLATFORM_APP_ID}" vorn_len)
if(NOT vorn_len EQUAL 15)
  message(FATAL_ERROR "VORN_PELINOR_PLATFORM_APP_ID must have 15 digits")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/service_settings.hpp.in
  ${CMAKE_BINARY_DIR}/generated/service_settings.hpp @ONLY)
# Only the endpoint table and the build's settings of the lowest floor (the
# public sites' origins) read the generated header.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/api/endpoints.cpp
  ${CMAKE_SOURCE_DIR}/src/util/build_settings.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated)
