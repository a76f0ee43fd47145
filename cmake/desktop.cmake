# The desktop face: the shell over GTK3 + WebKitGTK and the desktop code, built as a module that
# the executable opens only when it starts without --mode, so that the console never loads GTK.
#
#   TWK_DESKTOP   build the module and the window tests (ON)
#   TWK_WEB_DIST  folder of the web UI's build (cmake/web.cmake), embedded as the asset table;
#                 without the target web_dist the placeholder page in bundle/placeholder is

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# The engine is linked into the module as well: position-independent, and with hidden symbols so
# that the module exports nothing but its entry.
set_target_properties(tarnwick_core PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# Bundle files compiled in as bytes.
function(twk_embed_file input name out_var)
  set(out ${TWK_GENERATED}/${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out} -DNAME=${name} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
twk_embed_file(${CMAKE_SOURCE_DIR}/bundle/app.json bundle_app bundle_app_src)
twk_embed_file(${CMAKE_SOURCE_DIR}/bundle/permissions.json bundle_permissions bundle_permissions_src)

# The GTK-free part of the shell: asset table lookup, application context, permission set.
add_library(tarnwick_shell_base STATIC
  src/shell/assets.cpp src/shell/context.cpp ${bundle_app_src} ${bundle_permissions_src})
target_link_libraries(tarnwick_shell_base PUBLIC tarnwick_core PkgConfig::BROTLI)
set_target_properties(tarnwick_shell_base PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# Build-time tool that compresses a folder into an asset table. Always built for the host, without
# sanitizers, so that generating the table stays fast.
add_executable(twk_asset_gen src/shell/asset_gen.cpp)
target_link_libraries(twk_asset_gen PRIVATE PkgConfig::BROTLI)
target_compile_options(twk_asset_gen PRIVATE -fno-sanitize=all)
target_link_options(twk_asset_gen PRIVATE -fno-sanitize=all)

# twk_asset_table(<target> <folder> <name> <symbol> [DEPENDS ...]): adds the table of <folder>,
# returned by the function <symbol>(), to <target>. The tool runs on every build and rewrites its
# output only when the folder changed.
function(twk_asset_table target folder name symbol)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(out ${TWK_GENERATED}/${name}.cpp)
  add_custom_target(${name}_gen
    COMMAND twk_asset_gen ${folder} ${out} ${symbol}
    BYPRODUCTS ${out}
    DEPENDS twk_asset_gen ${ARG_DEPENDS}
    COMMENT "Asset table of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} ${name}_gen)
endfunction()

# Images of the desktop face (PNG decoding, the built-in tray and window icons): gdk-pixbuf only,
# no display, so their tests run headless.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_library(tarnwick_images STATIC src/shell/images.cpp ${desktop_embedded_sources})
target_link_libraries(tarnwick_images PUBLIC tarnwick_core PkgConfig::GDK_PIXBUF)
set_target_properties(tarnwick_images PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
# The tray's setup decodes its image.
target_link_libraries(tarnwick_desktop PUBLIC tarnwick_images)

if(NOT TWK_DESKTOP)
  return()
endif()

pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

# The tray over AppIndicator (also used alone by tests/desktop/tray_preview).
add_library(tarnwick_tray STATIC src/shell/tray.cpp src/shell/tray_hosts.cpp
  src/shell/x_error_filter.cpp)
target_link_libraries(tarnwick_tray PUBLIC tarnwick_images PkgConfig::GTK PkgConfig::APPINDICATOR PkgConfig::X11)
set_target_properties(tarnwick_tray PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

if(TARGET web_dist)
  set(twk_dist ${TWK_WEB_DIST})
  set(twk_dist_depends web_dist)
else()
  set(twk_dist ${CMAKE_SOURCE_DIR}/bundle/placeholder)
  set(twk_dist_depends)
endif()

file(GLOB shell_gtk_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
list(REMOVE_ITEM shell_gtk_sources
  ${CMAKE_SOURCE_DIR}/src/shell/asset_gen.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/assets.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/context.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/images.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/tray.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/tray_hosts.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/x_error_filter.cpp)

# The desktop code comes from tarnwick_desktop; its entry and `run` need the GTK shell.
add_library(tarnwick_desktop_module MODULE ${shell_gtk_sources}
  ${CMAKE_SOURCE_DIR}/src/desktop/module.cpp ${CMAKE_SOURCE_DIR}/src/desktop/run.cpp)
twk_asset_table(tarnwick_desktop_module ${twk_dist} web_assets twk::shell::embedded_assets DEPENDS ${twk_dist_depends})
target_link_libraries(tarnwick_desktop_module PRIVATE tarnwick_desktop tarnwick_shell_base tarnwick_tray
  tarnwick_images tarnwick_core PkgConfig::GTK PkgConfig::WEBKIT)
set_target_properties(tarnwick_desktop_module PROPERTIES
  OUTPUT_NAME tarnwick-desktop
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# Only the entry is exported; the engine linked in stays private to the module (Asio asks for
# default visibility in its headers, hence the version script).
target_link_options(tarnwick_desktop_module PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/desktop/module.map)
set_property(TARGET tarnwick_desktop_module APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/desktop/module.map)
add_dependencies(tarnwick tarnwick_desktop_module)

