# qu4rn_test_x11: a private Xvfb, commands against it and pictures on its screen, for the tests
# and the benchmarks (which build without the tests).
include(${CMAKE_CURRENT_LIST_DIR}/support.cmake)
if(NOT TARGET qu4rn_test_x11)
  pkg_check_modules(QU4RN_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
  add_library(qu4rn_test_x11 STATIC
    ${CMAKE_CURRENT_LIST_DIR}/xvfb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x_paint.cpp)
  target_include_directories(qu4rn_test_x11 PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qu4rn_test_x11 PUBLIC qu4rn_test_support PkgConfig::QU4RN_TEST_XCB PRIVATE qu4rn_warnings)
endif()
