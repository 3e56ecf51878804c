# qu4rn_test_support: temporary folders, deadlines, PNG read-back, a fake game, a private session
# bus and the real binary as a child, for the tests and the benchmarks (which build without the
# tests).
if(NOT TARGET qu4rn_test_support)
  # A game's stand-in, run by the tests as a real process.
  find_package(Threads REQUIRED)
  add_executable(fake_game ${CMAKE_CURRENT_LIST_DIR}/fake_game_program.cpp)
  target_link_libraries(fake_game PRIVATE qu4rn_warnings Threads::Threads)

  pkg_check_modules(QU4RN_TEST_SUPPORT_PNG REQUIRED IMPORTED_TARGET libpng)
  add_library(qu4rn_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_game.cpp
    ${CMAKE_CURRENT_LIST_DIR}/png_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/private_namespaces.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_bus.cpp)
  target_include_directories(qu4rn_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(qu4rn_test_support PUBLIC
    QU4RN_BINARY="$<TARGET_FILE:qu4rn-companion>"
    QU4RN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_definitions(qu4rn_test_support PRIVATE
    QU4RN_FAKE_GAME="$<TARGET_FILE:fake_game>")
  target_link_libraries(qu4rn_test_support
    PUBLIC qu4rn_core PRIVATE PkgConfig::QU4RN_TEST_SUPPORT_PNG qu4rn_warnings)
  add_dependencies(qu4rn_test_support qu4rn-companion fake_game)
endif()
