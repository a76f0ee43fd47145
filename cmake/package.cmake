# Installation and the Debian packages.
#
#   cmake --install build --prefix /usr     bin/tarnwick, lib/tarnwick/libtarnwick-desktop.so,
#                                           the desktop entry and the hicolor icons
#   cpack --config build/CPackConfig.cmake  two .deb files:
#     tarnwick          the executable: console client and server; needs no GUI library
#     tarnwick-desktop  the desktop face (module, desktop entry, icons) with GTK 3, WebKitGTK 4.1
#                       and AppIndicator; the console package recommends it
# The module is found next to the executable or in ../lib/tarnwick, so the library folder stays
# "lib/tarnwick" whatever the platform's multiarch folder is called.
# The default build keeps debug information: `cmake --install build --strip` installs without it
# (CPack strips the packaged files itself).

install(TARGETS tarnwick RUNTIME DESTINATION bin COMPONENT console)

# Every package carries the copyright file and the changelog in share/doc/<package>; the
# version has no Debian revision (a native package), so the changelog is changelog.gz.
set(twk_changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${twk_changelog_gz}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/bundle/debian/changelog
          ${twk_changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/bundle/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${twk_changelog_gz})
function(twk_package_docs package component)
  install(FILES ${CMAKE_SOURCE_DIR}/bundle/debian/copyright ${twk_changelog_gz}
          DESTINATION share/doc/${package} COMPONENT ${component})
endfunction()
twk_package_docs(tarnwick console)

if(TWK_DESKTOP)
  install(TARGETS tarnwick_desktop_module LIBRARY DESTINATION lib/tarnwick COMPONENT desktop)
  install(FILES ${CMAKE_SOURCE_DIR}/bundle/tarnwick.desktop
          DESTINATION share/applications COMPONENT desktop)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/bundle/icons/hicolor
          DESTINATION share/icons COMPONENT desktop FILES_MATCHING PATTERN "tarnwick.png")
  twk_package_docs(tarnwick-desktop desktop)
endif()

set(CPACK_PACKAGE_NAME "tarnwick")
set(CPACK_PACKAGE_VENDOR "morrowlane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Debian takes this as the synopsis, which must not repeat the package name.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the hosts file current for GitHub's domains")
set(CPACK_PACKAGE_DESCRIPTION
  "Keeps /etc/hosts supplied with current addresses of a code-hosting\nservice's domains: as a client it downloads a hosts list and rewrites the\nmanaged block of /etc/hosts; as a server it resolves the domains and\nserves the list over HTTP.")
set(CPACK_PACKAGE_CONTACT "Tarnwick Developers <dev@tarnwick.dev>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL console)
if(TWK_DESKTOP)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies come from dpkg-shlibdeps, per package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME "tarnwick")
# libcurl is opened at the first download (dlopen), so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "libcurl4 (>= 7.85)")
# pkexec for the elevated write of /etc/hosts, resolvectl for the DNS flush; TLS needs the CAs.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_RECOMMENDS "tarnwick-desktop, pkexec, ca-certificates")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SUGGESTS "systemd-resolved")
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\n\nThis package holds the executable with the console client and\nserver.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME "tarnwick-desktop")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION "net")
set(CPACK_COMPONENT_DESKTOP_DEPENDS console)
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\n\nThis package holds the desktop application: a window with the web UI\nand a tray icon.")

include(CPack)
