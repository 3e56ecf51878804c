# The Wayland capture paths against a real headless sway, its portals and a GNOME Shell stand-in.
include(${PROJECT_SOURCE_DIR}/tests/support/wayland.cmake)
pkg_check_modules(WAYLAND_TEST_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

add_executable(wayland_capture_probe wayland_capture_probe.cpp)
target_link_libraries(wayland_capture_probe PRIVATE
  qu4rn_capture_wayland qu4rn_test_wayland qu4rn_warnings)

add_executable(wayland_gnome_stand_in wayland_gnome_stand_in.cpp)
target_link_libraries(wayland_gnome_stand_in PRIVATE PkgConfig::WAYLAND_TEST_SYSTEMD qu4rn_warnings)

qu4rn_test(wayland_pixels_test SOURCES wayland_pixels_test.cpp LIBS qu4rn_capture_wayland)
# The wlroots portal always writes /tmp/out.png: its tests must not run side by side.
qu4rn_test(wayland_capture_test LABEL integration TIMEOUT 180 RESOURCE_LOCK portal_scratch_file
  SOURCES wayland_capture_test.cpp LIBS qu4rn_capture_wayland qu4rn_test_wayland)
target_compile_definitions(wayland_capture_test PRIVATE
  WAYLAND_CAPTURE_PROBE="$<TARGET_FILE:wayland_capture_probe>"
  WAYLAND_GNOME_STAND_IN="$<TARGET_FILE:wayland_gnome_stand_in>")
add_dependencies(wayland_capture_test wayland_capture_probe wayland_gnome_stand_in)

qu4rn_test(wayland_companion_test PID_NAMESPACE LABEL integration TIMEOUT 300 RESOURCE_LOCK portal_scratch_file
  SOURCES wayland_companion_test.cpp LIBS qu4rn_screenshot_test_util qu4rn_test_wayland)
target_compile_definitions(wayland_companion_test PRIVATE
  WAYLAND_GNOME_STAND_IN="$<TARGET_FILE:wayland_gnome_stand_in>")
add_dependencies(wayland_companion_test wayland_gnome_stand_in)
