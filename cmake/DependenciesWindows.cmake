# The dependencies of the Windows cross build (cmake/mingw-w64-posix.cmake).
# Debian's mingw libraries ship no pkg-config files usable for a cross
# build, so they are found by path in the sysroot; the targets keep the
# names the native build gives them, so layers link the same way. What has
# no mingw build in Debian (libcurl, OpenSSL, libsodium, bzip2, xz, zstd)
# is absent and the parts needing it drop out.
find_package(Threads REQUIRED)

# Header-only libraries the build machine has: their headers are shared
# through a folder holding only them, never the host's whole /usr/include.
set(quarnel_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${quarnel_host_headers}")
foreach(dir fmt nlohmann CLI)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing (libfmt-dev, nlohmann-json3-dev, libcli11-dev)")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${quarnel_host_headers}/${dir}" SYMBOLIC)
endforeach()
add_library(PkgConfig::FMT INTERFACE IMPORTED)
target_include_directories(PkgConfig::FMT SYSTEM INTERFACE "${quarnel_host_headers}")
target_compile_definitions(PkgConfig::FMT INTERFACE FMT_HEADER_ONLY)
add_library(PkgConfig::NLOHMANN_JSON INTERFACE IMPORTED)
target_include_directories(PkgConfig::NLOHMANN_JSON SYSTEM INTERFACE "${quarnel_host_headers}")
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE "${quarnel_host_headers}")

# quarnel_mingw_library(TARGET HEADER LIBS...): a static library of the sysroot.
function(quarnel_mingw_library target header)
  find_path(${target}_INCLUDE "${header}" REQUIRED)
  set(found "")
  foreach(name ${ARGN})
    find_library(${target}_${name}_LIB NAMES "lib${name}.a" REQUIRED)
    list(APPEND found "${${target}_${name}_LIB}")
  endforeach()
  add_library(PkgConfig::${target} INTERFACE IMPORTED)
  target_include_directories(PkgConfig::${target} SYSTEM INTERFACE "${${target}_INCLUDE}")
  target_link_libraries(PkgConfig::${target} INTERFACE ${found})
endfunction()
quarnel_mingw_library(ZLIB zlib.h z)
# MD5 (and the updater's BLAKE2b / Ed25519) on Windows.
quarnel_mingw_library(GCRYPT gcrypt.h gcrypt gpg-error)
target_link_libraries(PkgConfig::GCRYPT INTERFACE ws2_32)

# GoogleTest from the sources Debian ships, built by the cross compiler.
if(QUARNEL_BUILD_TESTS)
  set(QUARNEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian: googletest)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${QUARNEL_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  add_library(PkgConfig::GTEST INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::GTEST INTERFACE gtest gtest_main gmock)
endif()
