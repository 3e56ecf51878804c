# qu4rn_test_feedback: a private notification server and sound server with a recorded sink, for
# the tests and the benchmarks (which build without the tests).
include(${CMAKE_CURRENT_LIST_DIR}/x11.cmake)
if(NOT TARGET qu4rn_test_feedback)
  add_library(qu4rn_test_feedback STATIC ${CMAKE_CURRENT_LIST_DIR}/feedback_desktop.cpp)
  target_include_directories(qu4rn_test_feedback PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qu4rn_test_feedback
    PUBLIC qu4rn_test_x11 qu4rn_test_support Threads::Threads
    PRIVATE qu4rn_config qu4rn_warnings)
endif()
