# The web UI (web/): `npm run build` writes the static site into TWK_WEB_DIST, which the desktop
# module compresses into its asset table. Depend on TWK_WEB_DIST_STAMP (a file) or the target
# web_dist. A failed web build fails the build. The npm modules come from scripts/setup.sh.
set(TWK_WEB_DIST "${CMAKE_BINARY_DIR}/web-dist" CACHE PATH "Output folder of the web UI build")
set(TWK_WEB_DIR "${CMAKE_SOURCE_DIR}/web")
set(TWK_WEB_DIST_STAMP "${CMAKE_BINARY_DIR}/web-dist.stamp")

find_program(TWK_NPM npm REQUIRED)
# The page offers the same first built-in list as the native side; a changed address rebuilds it.
set(TWK_WEB_BUILD_ENV "${CMAKE_BINARY_DIR}/web-build.env")
file(CONFIGURE OUTPUT ${TWK_WEB_BUILD_ENV} CONTENT "VITE_TWK_PRIMARY_LIST_URL=${TWK_PRIMARY_LIST_URL}\n")
file(GLOB_RECURSE twk_web_sources CONFIGURE_DEPENDS
  ${TWK_WEB_DIR}/src/*.ts ${TWK_WEB_DIR}/src/*.vue ${TWK_WEB_DIR}/src/*.css ${TWK_WEB_DIR}/public/*)
add_custom_command(
  OUTPUT ${TWK_WEB_DIST_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env TWK_WEB_DIST=${TWK_WEB_DIST}
          VITE_TWK_PRIMARY_LIST_URL=${TWK_PRIMARY_LIST_URL} ${TWK_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${TWK_WEB_DIST_STAMP}
  WORKING_DIRECTORY ${TWK_WEB_DIR}
  DEPENDS ${twk_web_sources} ${TWK_WEB_BUILD_ENV} ${TWK_WEB_DIR}/index.html ${TWK_WEB_DIR}/package.json
          ${TWK_WEB_DIR}/package-lock.json ${TWK_WEB_DIR}/vite.config.ts ${TWK_WEB_DIR}/tsconfig.json
  COMMENT "Building the web UI into ${TWK_WEB_DIST}"
  VERBATIM)
add_custom_target(web_dist ALL DEPENDS ${TWK_WEB_DIST_STAMP})
