# Installed layout and the Debian package (`package` target). The build
# tree's binary keeps the marker "UNK"; only the staged copy inside the package
# is marked "DEB" (see mark-bundle.cmake).

set(QUILLMET_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${QUILLMET_PACKAGING_DIR}/quillmet.desktop DESTINATION share/applications)
foreach(size 32x32 64x64 128x128)
  install(FILES ${QUILLMET_PACKAGING_DIR}/icons/${size}.png
          DESTINATION share/icons/hicolor/${size}/apps RENAME quillmet.png)
endforeach()
# The 256-pixel picture serves both as the doubled 128 icon and as a plain 256 one,
# so desktops that ignore scaled directories still find a large icon.
install(FILES ${QUILLMET_PACKAGING_DIR}/icons/128x128@2x.png
        DESTINATION share/icons/hicolor/128x128@2/apps RENAME quillmet.png)
install(FILES ${QUILLMET_PACKAGING_DIR}/icons/128x128@2x.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME quillmet.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmet")
set(CPACK_PACKAGE_CONTACT "Quillmet <desktop@quillmet.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillmet in a desktop window of its own")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmet Desktop gives the Quillmet web application its own window, with a native\ncontext menu and zoom, an offline page, signed updates and quillmet:// links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at run time, so the shared-library scan cannot see it:
# its package is named here, found from the library the build compiled for.
execute_process(COMMAND dpkg-query -S ${QUILLMET_CURL_FILE} OUTPUT_VARIABLE quillmet_curl_owner ERROR_QUIET)
string(REGEX MATCH "^[^:,]+" quillmet_curl_package "${quillmet_curl_owner}")
if(NOT quillmet_curl_package)
  set(quillmet_curl_package libcurl4)
endif()
# The tray menu's exporter is loaded at its first use as well.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${quillmet_curl_package}, libdbusmenu-gtk3-4")
# Spell checking needs a dictionary; any of Debian's hunspell ones serves.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, hunspell-en-us | hunspell-dictionary")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUILLMET_PACKAGING_DIR}/deb/postinst ${QUILLMET_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

find_program(QUILLMET_OBJCOPY objcopy REQUIRED)
set(CPACK_QUILLMET_OBJCOPY ${QUILLMET_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${QUILLMET_PACKAGING_DIR}/deb/mark-bundle.cmake)

include(CPack)
