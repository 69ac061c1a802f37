# Installing the launcher: one self-contained folder, which is also what a
# release archive holds and what the self-updater replaces. The updater swaps
# the directory that holds the running executable, so the executables sit at
# the folder's top, not in bin/:
#
#   quarnel-launcher, quarnelctl, install.sh, README.txt
#   share/applications/net.quarnel.launcher.desktop
#   share/icons/hicolor/{scalable,SIZExSIZE}/apps/net.quarnel.launcher.{svg,png}
#   share/metainfo/net.quarnel.launcher.metainfo.xml
#
# `cmake --install BUILD --prefix DIR` lays it out in DIR; the `package`
# target (CPack, TGZ) packs it as quarnel-launcher-VERSION-linux-ARCH.tar.gz
# with the folder quarnel-launcher-VERSION-linux-ARCH/ at its top.
if(NOT QUARNEL_GUI)
  return()
endif()

set(QUARNEL_APP_ID net.quarnel.launcher)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  # Never spread over /usr/local: the launcher is one folder the player owns.
  set(CMAKE_INSTALL_PREFIX "${PROJECT_BINARY_DIR}/install/quarnel-launcher" CACHE PATH
      "The launcher's folder" FORCE)
endif()

set(QUARNEL_HOMEPAGE_URL "https://www.quarnel.example" CACHE STRING
    "Home page named in the AppStream metadata")
set(QUARNEL_SCREENSHOT_URL "https://cdn.quarnel.example/launcher/screenshot.png" CACHE STRING
    "Address of the screenshot named in the AppStream metadata")
set(QUARNEL_RELEASE_NOTES "Bug fixes and improvements." CACHE STRING
    "This version's release notes (AppStream metadata; scripts/release also puts them in latest.json)")
# The build's date, or SOURCE_DATE_EPOCH's when set, for reproducible releases.
string(TIMESTAMP QUARNEL_RELEASE_DATE "%Y-%m-%d" UTC)

# --- Icons: the page's logo mark as SVG, and PNGs rendered from it ---------
find_program(RSVG_CONVERT rsvg-convert REQUIRED)  # Debian: librsvg2-bin
set(icon_dir "${PROJECT_BINARY_DIR}/packaging/icons")
set(icon_svg "${icon_dir}/scalable/${QUARNEL_APP_ID}.svg")
add_custom_command(
  OUTPUT "${icon_svg}"
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/page/public/logo.svg -DOUTPUT=${icon_svg}
          -P "${PROJECT_SOURCE_DIR}/packaging/icon_from_logo.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/page/public/logo.svg" "${PROJECT_SOURCE_DIR}/packaging/icon_from_logo.cmake"
  COMMENT "Making the application icon from the page's logo")
set(icon_files "${icon_svg}")
set(icon_sizes 32 48 64 128 256 512)
foreach(size ${icon_sizes})
  set(png "${icon_dir}/${size}x${size}/${QUARNEL_APP_ID}.png")
  add_custom_command(
    OUTPUT "${png}"
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --keep-aspect-ratio
            --output=${png} ${icon_svg}
    DEPENDS "${icon_svg}"
    COMMENT "Rendering the ${size}x${size} icon")
  list(APPEND icon_files "${png}")
endforeach()
add_custom_target(quarnel_icons ALL DEPENDS ${icon_files})

# --- Desktop entry and AppStream metadata ---------------------------------
string(REPLACE "&" "&amp;" QUARNEL_RELEASE_NOTES_XML "${QUARNEL_RELEASE_NOTES}")
string(REPLACE "<" "&lt;" QUARNEL_RELEASE_NOTES_XML "${QUARNEL_RELEASE_NOTES_XML}")
string(REPLACE ">" "&gt;" QUARNEL_RELEASE_NOTES_XML "${QUARNEL_RELEASE_NOTES_XML}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/${QUARNEL_APP_ID}.metainfo.xml.in"
               "${PROJECT_BINARY_DIR}/packaging/${QUARNEL_APP_ID}.metainfo.xml" @ONLY)

# --- The folder -----------------------------------------------------------
install(TARGETS quarnel-launcher quarnelctl RUNTIME DESTINATION .)
install(PROGRAMS "${PROJECT_SOURCE_DIR}/packaging/install.sh" DESTINATION .)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/README.txt" DESTINATION .)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/${QUARNEL_APP_ID}.desktop"
        DESTINATION share/applications)
install(FILES "${PROJECT_BINARY_DIR}/packaging/${QUARNEL_APP_ID}.metainfo.xml"
        DESTINATION share/metainfo)
install(FILES "${icon_svg}" DESTINATION share/icons/hicolor/scalable/apps)
foreach(size ${icon_sizes})
  install(FILES "${icon_dir}/${size}x${size}/${QUARNEL_APP_ID}.png"
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()

# --- The release archive --------------------------------------------------
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME quarnel-launcher)
set(CPACK_PACKAGE_VENDOR Quarnel)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "quarnel-launcher-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Debug information would carry the build's paths and triple the download.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/dist")
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
