# qu4rn_test_kde: a headless KWin desktop with Xwayland, its session bus and portals, and KWin's
# own CaptureScreen taken by a plain client, for the tests and the benchmarks (which build without
# the tests).
include(${CMAKE_CURRENT_LIST_DIR}/wayland.cmake)
if(NOT TARGET qu4rn_test_kde)
  pkg_check_modules(QU4RN_TEST_KDE_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  add_executable(kwin_reference_capture ${CMAKE_CURRENT_LIST_DIR}/kwin_reference_capture.cpp)
  target_link_libraries(kwin_reference_capture PRIVATE
    qu4rn_test_support PkgConfig::QU4RN_TEST_KDE_SYSTEMD qu4rn_warnings)

  add_library(qu4rn_test_kde STATIC ${CMAKE_CURRENT_LIST_DIR}/headless_kwin.cpp)
  target_include_directories(qu4rn_test_kde PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qu4rn_test_kde PUBLIC qu4rn_test_wayland PRIVATE qu4rn_warnings)
  target_compile_definitions(qu4rn_test_kde PRIVATE
    QU4RN_KWIN_REFERENCE_CAPTURE="$<TARGET_FILE:kwin_reference_capture>")
  add_dependencies(qu4rn_test_kde kwin_reference_capture)
endif()
