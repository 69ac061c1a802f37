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

# The synchronisation suites. The content server is the plain-socket one
# (cdn_win.cpp: Debian's cpp-httplib has its code in a Linux library) and the
# archives are written by the test programs (zip and Python cannot be
# started under Wine). Left out:
# - https_test: its server is cpp-httplib's with OpenSSL (and HTTPS under
#   Wine is not Windows' TLS);
# - interrupt_test, layout_test: quarnelctl.exe children, kill -9 and links
#   (quarnelctl is not ported); of parallel_test only the table of servers
#   answering parts in any way runs (the rest reads /proc or kills
#   quarnelctl);
# - multiplex_test: nginx over HTTP/2; chunked_update_test: the publisher,
#   not ported;
# - extract_test: mostly links, modes, archives made by zip, 7z and Python,
#   a forked writer killed mid-file and RLIMIT_FSIZE;
# - io_fault_test: the POSIX seam (links, modes); windows_seam_tests covers
#   the Windows one.
# The cases of the files below that need links, POSIX modes or folder
# permissions skip in place, saying why.
add_library(quarnel_test_cdn STATIC support/cdn_win.cpp support/cdn_common.cpp support/zip_writer.cpp net/local_server.cpp)
target_include_directories(quarnel_test_cdn PUBLIC "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(quarnel_test_cdn PUBLIC sync quarnel_test_files PkgConfig::ZLIB PkgConfig::GTEST ws2_32)

# The engine's disk side without a server.
quarnel_test(sync_disk_tests
  SOURCES sync/disk_support_win.cpp support/zip_writer.cpp
          sync/inventory_test.cpp sync/stat_cache_test.cpp sync/settled_check_test.cpp sync/record_format_test.cpp
          sync/cleanup_test.cpp sync/install_test.cpp sync/extract_fault_test.cpp sync/partial_archive_test.cpp
          sync/temp_dir_test.cpp
  LIBS sync quarnel_test_files PkgConfig::ZLIB)
target_include_directories(sync_disk_tests PRIVATE "${PROJECT_SOURCE_DIR}/src/sync" "${CMAKE_CURRENT_SOURCE_DIR}/sync")

# The engine against the local server, and releases with names Windows
# cannot hold as they are.
quarnel_test(sync_tests
  SOURCES sync/plan_test.cpp sync/engine_test.cpp sync/write_fault_test.cpp sync/faults_test.cpp
          sync/cancel_test.cpp sync/ranged_test.cpp sync/stat_cache_run_test.cpp sync/parallel_test.cpp
          windows/install_names_test.cpp
  LIBS sync quarnel_test_cdn)
target_include_directories(sync_tests PRIVATE "${PROJECT_SOURCE_DIR}/src/sync" "${CMAKE_CURRENT_SOURCE_DIR}/sync")

# The self-updater: signatures (against kept signatures of the minisign tool,
# which cannot be started under Wine), release manifests and the ZIP install
# form. Left out: https_test (cpp-httplib's TLS server with OpenSSL, and
# quarnelctl), minisign_test (runs minisign the program) and install_test
# (the tar.gz form, shell scripts and fork).
quarnel_test(updater_test
  SOURCES updater/release_test.cpp updater/minisign_vectors_test.cpp updater/install_zip_test.cpp
          support/zip_writer.cpp
  LIBS updater quarnel_test_files PkgConfig::ZLIB)
target_include_directories(updater_test PRIVATE "${PROJECT_SOURCE_DIR}/src/updater")

# The commands' pause and how it follows the application's stop. The rest of
# the native commands suite needs cpp-httplib's server and POSIX processes.
quarnel_test(commands_tests
  SOURCES commands/run_stop_test.cpp
  LIBS commands)

# Publishing with deflate and store, and zstd refused. The native publishing
# suites are left out: their trees hold links and POSIX modes, and they run
# unzip, bsdtar, Python, cpp-httplib's server and nginx.
quarnel_test(publish_tests
  SOURCES windows/publish_test.cpp
  LIBS publish sync zip quarnel_test_files)
