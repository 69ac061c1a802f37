# The Windows cross build's suites, run under Wine; scripts/test makes the
# Wine prefix and runs the programs directly (see the README on CTest and
# Wine's pipes).

# Files, tools and trees for the tests that work on real files.
add_library(quarnel_test_files STATIC support/files.cpp support/files_win.cpp)
target_include_directories(quarnel_test_files PUBLIC "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(quarnel_test_files PUBLIC PkgConfig::GCRYPT)

quarnel_test(quarnel_zip_tests
  SOURCES zip/support.cpp zip/archivers_test.cpp zip/crc32_test.cpp zip/deflate64_test.cpp
          zip/format_test.cpp zip/hostile_test.cpp zip/partial_copy_test.cpp zip/peer_corpus_test.cpp
  LIBS zip quarnel_test_files PkgConfig::ZLIB)
target_include_directories(quarnel_zip_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/zip")
target_compile_definitions(quarnel_zip_tests PRIVATE
  QUARNEL_ZIP_PEER_CORPUS="${QUARNEL_SHARED_DIR}/corpus/zip-peer")

# The system-call seam's and the platform layer's Windows forms, the digest
# library, and the rules of Windows that are plain text (also part of the
# native foundation suite).
quarnel_test(windows_seam_tests
  SOURCES windows/file_seam_test.cpp windows/platform_test.cpp
          foundation/windows_rules_test.cpp foundation/file_lock_test.cpp
          "${PROJECT_SOURCE_DIR}/src/sync/name_rules.cpp"
  LIBS sys platform quarnel_embedded_config quarnel_test_files shell32)
# The sync layer is not built for Windows yet; its pure name rules are, with
# their header.
target_include_directories(windows_seam_tests PRIVATE "${PROJECT_SOURCE_DIR}/src/sync/include")

# The HTTP client on WinHTTP, against the same local server as natively.
quarnel_test(net_tests
  SOURCES net/http_client_test.cpp net/local_server.cpp
  LIBS net ws2_32)
