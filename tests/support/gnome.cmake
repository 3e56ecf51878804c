# qu4rn_test_gnome: a headless GNOME Shell with Xwayland, its buses and portals, and the X client
# that covers its monitors with known patterns, for the tests and the benchmarks (which build
# without the tests).
include(${CMAKE_CURRENT_LIST_DIR}/wayland.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/x11.cmake)
if(NOT TARGET qu4rn_test_gnome)
  pkg_check_modules(QU4RN_TEST_GNOME_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  pkg_check_modules(QU4RN_TEST_GNOME_XCB REQUIRED IMPORTED_TARGET xcb)
  add_executable(x_pattern_windows ${CMAKE_CURRENT_LIST_DIR}/x_pattern_windows.cpp)
  target_link_libraries(x_pattern_windows PRIVATE PkgConfig::QU4RN_TEST_GNOME_XCB qu4rn_warnings)

  add_library(qu4rn_test_gnome STATIC ${CMAKE_CURRENT_LIST_DIR}/headless_gnome.cpp)
  target_include_directories(qu4rn_test_gnome PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(qu4rn_test_gnome PRIVATE
    QU4RN_X_PATTERN_WINDOWS="$<TARGET_FILE:x_pattern_windows>")
  target_link_libraries(qu4rn_test_gnome
    PUBLIC qu4rn_test_wayland qu4rn_test_x11
    PRIVATE PkgConfig::QU4RN_TEST_GNOME_SYSTEMD qu4rn_warnings)
  add_dependencies(qu4rn_test_gnome x_pattern_windows)
endif()
