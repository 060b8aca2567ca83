# The page's files, compiled into kestrav_client_page: the document, the theme and the thirty scripts
# from static/, the fonts and the map libraries from the pinned npm packages (scripts/setup.sh runs
# npm ci), and the utility stylesheet that the Tailwind CSS compiler builds here from the document,
# the scripts and static/theme.config.js (kestrav_embed_files, src/embed_files.cmake).

set(kestrav_page_static ${PROJECT_SOURCE_DIR}/static)
set(kestrav_page_modules ${PROJECT_SOURCE_DIR}/node_modules)
set(kestrav_page_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/page)

file(GLOB kestrav_page_scripts CONFIGURE_DEPENDS ${kestrav_page_static}/client/js/*.js)
set(kestrav_tailwind_js ${kestrav_page_generated}/tailwindcss.js)
add_custom_command(
  OUTPUT ${kestrav_tailwind_js}
  COMMAND ${KESTRAV_NODE} ${PROJECT_SOURCE_DIR}/scripts/gen_page_styles.mjs --static ${kestrav_page_static}
          --out ${kestrav_tailwind_js}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen_page_styles.mjs ${kestrav_page_static}/index.html
          ${kestrav_page_static}/theme.config.js ${kestrav_page_scripts}
          ${kestrav_page_modules}/tailwindcss/package.json
  COMMENT "Compiling the page's utility classes"
  VERBATIM)

# Pairs of (embedded name, file).
set(kestrav_page_files
    static/index.html ${kestrav_page_static}/index.html
    static/theme.css ${kestrav_page_static}/theme.css
    static/theme.config.js ${kestrav_page_static}/theme.config.js
    fonts/inter-latin.woff2
    ${kestrav_page_modules}/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2
    fonts/jetbrains-mono-latin.woff2
    ${kestrav_page_modules}/@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2
    fonts/space-grotesk-latin.woff2
    ${kestrav_page_modules}/@fontsource-variable/space-grotesk/files/space-grotesk-latin-wght-normal.woff2
    vendor/tailwindcss.js ${kestrav_tailwind_js}
    vendor/maplibre-gl.js ${kestrav_page_modules}/maplibre-gl/dist/maplibre-gl.js
    vendor/maplibre-gl.css ${kestrav_page_modules}/maplibre-gl/dist/maplibre-gl.css
    vendor/pmtiles.js ${kestrav_page_modules}/pmtiles/dist/pmtiles.js)
foreach(script IN LISTS kestrav_page_scripts)
  get_filename_component(name ${script} NAME)
  list(APPEND kestrav_page_files static/client/js/${name} ${script})
endforeach()

kestrav_embed_files(kestrav_client_page kestrav::embedded_file ${kestrav_page_files})
target_sources(kestrav_client_page PRIVATE ${kestrav_tailwind_js})
