# Cross build for 64-bit Windows with the mingw-w64 posix-thread compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The cross compiler must not see /usr/include wholesale (Linux headers would shadow its own), so it
# gets a folder of links to just the header-only libraries it needs.
set(ZARMO_CROSS_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${ZARMO_CROSS_INCLUDE})
foreach(lib boost nlohmann toml++)
  if(NOT EXISTS ${ZARMO_CROSS_INCLUDE}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${ZARMO_CROSS_INCLUDE}/${lib} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ZARMO_CROSS_INCLUDE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
