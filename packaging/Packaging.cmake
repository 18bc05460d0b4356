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

# What a distribution and a software centre read besides the program: the
# AppStream metainfo, the machine-readable copyright, a changelog of the
# version and the manual page (Debian keeps the last two compressed).
set(quillmet_package_files ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${quillmet_package_files}/com.quillmet.desktopapp.metainfo.xml
                          ${quillmet_package_files}/changelog.gz ${quillmet_package_files}/quillmet.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${quillmet_package_files}
  COMMAND ${QUILLMET_PACKAGING_DIR}/metainfo.sh metainfo ${PROJECT_VERSION}
          ${quillmet_package_files}/com.quillmet.desktopapp.metainfo.xml
  COMMAND ${QUILLMET_PACKAGING_DIR}/metainfo.sh changelog ${PROJECT_VERSION} ${quillmet_package_files}/changelog.gz
  COMMAND sh -c "gzip -9n <'${QUILLMET_PACKAGING_DIR}/deb/quillmet.1' >'${quillmet_package_files}/quillmet.1.gz'"
  DEPENDS ${QUILLMET_PACKAGING_DIR}/metainfo.sh ${QUILLMET_PACKAGING_DIR}/com.quillmet.desktopapp.metainfo.xml.in
          ${QUILLMET_PACKAGING_DIR}/deb/quillmet.1
  VERBATIM)
add_custom_target(quillmet_package_files ALL
  DEPENDS ${quillmet_package_files}/com.quillmet.desktopapp.metainfo.xml ${quillmet_package_files}/changelog.gz
          ${quillmet_package_files}/quillmet.1.gz)
# cpack after building the program alone must find them too.
add_dependencies(quillmet quillmet_package_files)
install(FILES ${quillmet_package_files}/com.quillmet.desktopapp.metainfo.xml DESTINATION share/metainfo)
install(FILES ${QUILLMET_PACKAGING_DIR}/deb/copyright ${quillmet_package_files}/changelog.gz
        DESTINATION share/doc/quillmet)
install(FILES ${quillmet_package_files}/quillmet.1.gz DESTINATION share/man/man1)
# Each override is explained in the file and in docs/packaging.md.
install(FILES ${QUILLMET_PACKAGING_DIR}/deb/lintian-overrides DESTINATION share/lintian/overrides RENAME quillmet)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmet")
set(CPACK_PACKAGE_CONTACT "Quillmet <desktop@quillmet.com>")
# The summary must not start with the package's name; description lines stay
# within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop window for the Quillmet web application")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmet Desktop gives the Quillmet web application a window of its own on the
Linux desktop, with a native context menu and zoom, an application menu, an
offline page that reloads once the network is back, signed updates and
quillmet:// links that open in the running window.")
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
