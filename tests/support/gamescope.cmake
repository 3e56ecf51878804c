# qu4rn_test_gamescope: a real gamescope nested on a private Xvfb, for the tests and the benchmarks
# (which build without the tests). gamescope refuses lavapipe, a GPU-less Vulkan driver, without
# the test-only shim it is started with.
include(${CMAKE_CURRENT_LIST_DIR}/x11.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/wayland.cmake)
if(NOT TARGET qu4rn_test_gamescope)
  pkg_check_modules(QU4RN_TEST_VULKAN REQUIRED vulkan)
  pkg_check_modules(QU4RN_TEST_LIBDRM REQUIRED libdrm)
  # Loaded into gamescope, a program of another build: no sanitizer may come with it.
  add_library(gamescope_vulkan_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/gamescope_vulkan_shim.c)
  target_include_directories(gamescope_vulkan_shim PRIVATE
    ${QU4RN_TEST_VULKAN_INCLUDE_DIRS} ${QU4RN_TEST_LIBDRM_INCLUDE_DIRS})
  target_compile_options(gamescope_vulkan_shim PRIVATE -fno-sanitize=all)
  target_link_options(gamescope_vulkan_shim PRIVATE -fno-sanitize=all)
  target_link_libraries(gamescope_vulkan_shim PRIVATE ${CMAKE_DL_LIBS} qu4rn_warnings)
  set_target_properties(gamescope_vulkan_shim PROPERTIES C_STANDARD 11 PREFIX "")

  add_executable(gamescope_client ${CMAKE_CURRENT_LIST_DIR}/gamescope_client.cpp)
  target_link_libraries(gamescope_client PRIVATE qu4rn_test_x11 qu4rn_warnings)

  add_library(qu4rn_test_gamescope STATIC ${CMAKE_CURRENT_LIST_DIR}/nested_gamescope.cpp)
  target_include_directories(qu4rn_test_gamescope PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(qu4rn_test_gamescope PRIVATE
    QU4RN_GAMESCOPE_SHIM="$<TARGET_FILE:gamescope_vulkan_shim>"
    QU4RN_GAMESCOPE_CLIENT="$<TARGET_FILE:gamescope_client>")
  target_link_libraries(qu4rn_test_gamescope
    PUBLIC qu4rn_test_x11 qu4rn_test_wayland qu4rn_test_support
    PRIVATE qu4rn_warnings)
  add_dependencies(qu4rn_test_gamescope gamescope_vulkan_shim gamescope_client)
endif()
