# The Windows executable's resources: its manifest, version information and icon.
# Sets ZARMO_WINDOWS_RESOURCES to the resource script that carries them.
enable_language(RC)

set(ZARMO_ICON ${CMAKE_SOURCE_DIR}/res/windows/icon.ico CACHE FILEPATH
    "Icon of the Windows executable (.ico)")
set(ZARMO_BRAND "" CACHE STRING
    "Brand named in the version information; empty takes it from the embedded settings")

# The brand as start-up reads it: member names in any letter case, the later member wins, null
# changes nothing, an empty brand is the default one. scripts/release.sh passes the brand that the
# program's own settings code decoded, so this reading only serves ordinary builds.
function(zarmo_settings_brand file out)
  set(brand "")
  file(READ ${file} text)
  string(JSON count ERROR_VARIABLE problem LENGTH "${text}")
  if(NOT problem)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON key MEMBER "${text}" ${i})
      string(TOLOWER "${key}" lowerKey)
      if(lowerKey STREQUAL "brand")
        string(JSON type TYPE "${text}" "${key}")
        if(type STREQUAL "STRING")
          string(JSON brand GET "${text}" "${key}")
        endif()
      endif()
    endforeach()
  endif()
  if(brand STREQUAL "")
    set(brand "Pellumo")
  endif()
  set(${out} "${brand}" PARENT_SCOPE)
endfunction()

set(brand "${ZARMO_BRAND}")
if(brand STREQUAL "")
  zarmo_settings_brand(${ZARMO_SETTINGS_FILE} brand)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZARMO_SETTINGS_FILE})
endif()

# Texts in a resource script: a quote is written twice, a backslash is an escape.
string(REPLACE "\\" "\\\\" ZARMO_RC_PRODUCT "${brand} · Codex 安装助手")
string(REPLACE "\"" "\"\"" ZARMO_RC_PRODUCT "${ZARMO_RC_PRODUCT}")
set(ZARMO_RC_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(ZARMO_RC_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(ZARMO_RC_MANIFEST ${CMAKE_BINARY_DIR}/generated/app.manifest)

configure_file(${CMAKE_SOURCE_DIR}/res/windows/app.manifest.in ${ZARMO_RC_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/res/windows/resources.rc.in
  ${CMAKE_BINARY_DIR}/generated/resources.rc @ONLY)
set(ZARMO_WINDOWS_RESOURCES ${CMAKE_BINARY_DIR}/generated/resources.rc)
set_property(SOURCE ${ZARMO_WINDOWS_RESOURCES} APPEND PROPERTY OBJECT_DEPENDS
  ${ZARMO_RC_MANIFEST} ${ZARMO_ICON})
