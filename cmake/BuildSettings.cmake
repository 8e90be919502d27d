# Values fixed at build time. Code reads them through kestrune::BuildSettings so tests can pass their own.
set(KESTRUNE_PRODUCT_VERSION "${PROJECT_VERSION}" CACHE STRING "Product version (also the User-Agent's version)")
set(KESTRUNE_TEAM_IDENTIFIER "7RZKQ42MVB" CACHE STRING "Maker's team identifier")
set(KESTRUNE_BUNDLE_IDENTIFIER "de.halvorn-it.KestruneMac" CACHE STRING "Application identifier")
set(KESTRUNE_HELPER_PATH "/usr/libexec/kestrune/de.halvorn-it.KestruneMac.helper" CACHE STRING "Installed helper")
set(KESTRUNE_HELPER_SOCKET "/run/kestrune/helper.sock" CACHE STRING "Helper socket")
set(KESTRUNE_HELPER_STATE "/var/lib/kestrune/helper-state.json" CACHE STRING "Helper state file")
set(KESTRUNE_UPDATE_HOST "https://updates.halvorn-it.de" CACHE STRING "Update host")
set(KESTRUNE_UPDATE_KEY "${CMAKE_CURRENT_SOURCE_DIR}/packaging/update-key.pem" CACHE FILEPATH "Update verification key (PEM)")
set(KESTRUNE_INSTALLER_IDENTITY "Developer ID Installer: Halvorn IT (${KESTRUNE_TEAM_IDENTIFIER})" CACHE STRING "Installer identity")

# Updater. The keys are public keys (PEM files); their text is built into the program, never read or fetched
# at run time. A missing file builds a program that accepts no update at all.
set(KESTRUNE_UPDATE_MANIFEST_PATH "/kestrune/client-macos/stable.json" CACHE STRING "Path of the update manifest on the update host")
set(KESTRUNE_UPDATE_CHANNEL "client-macos" CACHE STRING "Update channel (the manifest's component)")
set(KESTRUNE_CODESIGN_KEY "${CMAKE_CURRENT_SOURCE_DIR}/packaging/codesign-key.pem" CACHE FILEPATH "Code-signing verification key of the bundle's file list (PEM)")
set(KESTRUNE_PACKAGE_KEY "${CMAKE_CURRENT_SOURCE_DIR}/packaging/package-key.pem" CACHE FILEPATH "Package-signing verification key (PEM)")
foreach(_kestrune_key UPDATE CODESIGN PACKAGE)
  set(KESTRUNE_${_kestrune_key}_KEY_PEM "")
  if(EXISTS "${KESTRUNE_${_kestrune_key}_KEY}")
    file(READ "${KESTRUNE_${_kestrune_key}_KEY}" KESTRUNE_${_kestrune_key}_KEY_PEM)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTRUNE_${_kestrune_key}_KEY}")
  endif()
endforeach()
