# qu4rn_test_wayland: a headless sway desktop with Xwayland and, on request, a session bus with
# the desktop portals, for the tests and the benchmarks (which build without the tests).
include(${CMAKE_CURRENT_LIST_DIR}/support.cmake)
if(NOT TARGET qu4rn_test_wayland)
  add_library(qu4rn_test_wayland STATIC ${CMAKE_CURRENT_LIST_DIR}/headless_sway.cpp)
  target_include_directories(qu4rn_test_wayland PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qu4rn_test_wayland PUBLIC qu4rn_test_support PRIVATE qu4rn_warnings)
endif()
