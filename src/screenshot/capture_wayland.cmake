# The Wayland capture paths: screencopy over libwayland-client, GNOME Shell and the desktop portal
# over sd-bus, and the image files those services leave.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-scanner not found (package libwayland-bin)")
endif()
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)

set(QU4RN_PROTOCOL_OUT ${CMAKE_CURRENT_BINARY_DIR}/protocols)
file(MAKE_DIRECTORY ${QU4RN_PROTOCOL_OUT})
set(QU4RN_PROTOCOL_SOURCES)
foreach(xml
    ${PROJECT_SOURCE_DIR}/protocols/wlr-screencopy-unstable-v1.xml
    ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml)
  get_filename_component(base ${xml} NAME_WE)
  add_custom_command(
    OUTPUT ${QU4RN_PROTOCOL_OUT}/${base}-client-protocol.h ${QU4RN_PROTOCOL_OUT}/${base}-protocol.c
    COMMAND ${WAYLAND_SCANNER} -s client-header ${xml} ${QU4RN_PROTOCOL_OUT}/${base}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} -s private-code ${xml} ${QU4RN_PROTOCOL_OUT}/${base}-protocol.c
    DEPENDS ${xml}
    VERBATIM)
  list(APPEND QU4RN_PROTOCOL_SOURCES
    ${QU4RN_PROTOCOL_OUT}/${base}-client-protocol.h ${QU4RN_PROTOCOL_OUT}/${base}-protocol.c)
endforeach()

# Generated C, kept apart from our warning flags.
add_library(qu4rn_wayland_protocols STATIC ${QU4RN_PROTOCOL_SOURCES})
target_include_directories(qu4rn_wayland_protocols PUBLIC ${QU4RN_PROTOCOL_OUT})
target_link_libraries(qu4rn_wayland_protocols PUBLIC PkgConfig::WAYLAND_CLIENT)

add_library(qu4rn_capture_wayland STATIC
  capture_wayland.cpp
  capture_wayland_image.cpp
  screencopy.cpp
  screencopy_pixels.cpp
  dbus.cpp
  gnome_screenshot.cpp
  portal_screenshot.cpp)
target_link_libraries(qu4rn_capture_wayland
  PUBLIC qu4rn_main
  PRIVATE qu4rn_wayland_protocols PkgConfig::WAYLAND_CLIENT PkgConfig::LIBSYSTEMD PkgConfig::LIBPNG
    qu4rn_warnings)

# The facility choice in capture.cpp turns to these on a Wayland session.
target_link_libraries(qu4rn_screenshot PRIVATE qu4rn_capture_wayland)
