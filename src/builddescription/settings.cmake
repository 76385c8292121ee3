# Product build settings, fixed when the programs are built. Settings left empty are derived from
# the others; value_<NAME> holds each resolved value and FENRA_LITERAL_<NAME> its C++ literal body.
# Included by every directory that needs the resolved values.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(fenra_host_architecture amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(fenra_host_architecture arm64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" fenra_host_architecture)
  message(WARNING "no product architecture for processor ${CMAKE_SYSTEM_PROCESSOR}: the build description will be invalid")
endif()

set(FENRA_APPLICATION_VERSION "1.2.8" CACHE STRING "desktop version being shipped")
set(FENRA_TARGET_ARCHITECTURE "${fenra_host_architecture}" CACHE STRING "target architecture: amd64 or arm64")
set(FENRA_PRODUCT_IDENTIFIER "zantor-document" CACHE STRING "product identifier")
set(FENRA_EDITION "public" CACHE STRING "edition: public or testing")
set(FENRA_EXECUTABLE_NAME "zantor-document" CACHE STRING "installed executable name")
set(FENRA_APPLICATION_BUNDLE_NAME "Zantor Document.app" CACHE STRING "application bundle name")
set(FENRA_APPLICATION_IDENTIFIER "com.zantor.document" CACHE STRING "application bundle identifier")
set(FENRA_PROVIDER_BUNDLE_NAME "ZantorDocumentUpdater.app" CACHE STRING "provider bundle name")
set(FENRA_PROVIDER_BUNDLE_IDENTIFIER "" CACHE STRING "provider bundle identifier (empty: application identifier + .updater)")
set(FENRA_DEVELOPER_TEAM_IDENTIFIER "ZD7Q4K2M9P" CACHE STRING "developer team identifier that signs the application")
set(FENRA_HELPER_DAEMON_LABEL "" CACHE STRING "install helper daemon label (empty: provider bundle identifier + .helper.v2)")
set(FENRA_HELPER_SOCKET_PATH "" CACHE STRING "install helper socket path (empty: /var/run/<helper daemon label>.sock)")

# Where the install helper daemon is installed and the release key it trusts (named by its systemd
# unit and by the launch-daemon property list of the provider bundle).
set(FENRA_INSTALL_HELPER_PATH "${CMAKE_INSTALL_PREFIX}/sbin/fenra-install-helper" CACHE STRING
    "where the install helper daemon is installed")
set(FENRA_INSTALL_HELPER_TRUSTED_KEY "/etc/fenra-install-helper/release-key.pem" CACHE STRING
    "release manifest public key the installed daemon trusts")

set(fenra_setting_names
  APPLICATION_VERSION TARGET_ARCHITECTURE PRODUCT_IDENTIFIER EDITION EXECUTABLE_NAME
  APPLICATION_BUNDLE_NAME APPLICATION_IDENTIFIER PROVIDER_BUNDLE_NAME PROVIDER_BUNDLE_IDENTIFIER
  DEVELOPER_TEAM_IDENTIFIER HELPER_DAEMON_LABEL HELPER_SOCKET_PATH)
foreach(name IN LISTS fenra_setting_names)
  set(value_${name} "${FENRA_${name}}")
endforeach()
if(value_PROVIDER_BUNDLE_IDENTIFIER STREQUAL "")
  set(value_PROVIDER_BUNDLE_IDENTIFIER "${value_APPLICATION_IDENTIFIER}.updater")
endif()
if(value_HELPER_DAEMON_LABEL STREQUAL "")
  set(value_HELPER_DAEMON_LABEL "${value_PROVIDER_BUNDLE_IDENTIFIER}.helper.v2")
endif()
if(value_HELPER_SOCKET_PATH STREQUAL "")
  set(value_HELPER_SOCKET_PATH "/var/run/${value_HELPER_DAEMON_LABEL}.sock")
endif()

# Each value becomes the body of a C++ string literal that reproduces it byte for byte.
foreach(name IN LISTS fenra_setting_names)
  set(v "${value_${name}}")
  string(REPLACE "\\" "\\\\" v "${v}")
  string(REPLACE "\"" "\\\"" v "${v}")
  string(REPLACE "\n" "\\n" v "${v}")
  string(REPLACE "\r" "\\r" v "${v}")
  set(FENRA_LITERAL_${name} "${v}")
endforeach()
