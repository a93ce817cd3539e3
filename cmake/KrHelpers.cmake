# kr_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS x11])
# One GoogleTest executable, registered with ctest case by case.
function(kr_test name)
  if(NOT KR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE KR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  set(props LABELS "${T_LABELS}")
  # Tests on the shared X display (grabs, focus, the pointer) must not run beside each other.
  if("e2e" IN_LIST T_LABELS)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  # ctest starts the program through scripts/test-limit.sh (as its "emulator", also for add_test with this
  # target): a desktop test still running after 120 s, any other after 300 s, is stopped with its desktop's
  # state saved. The other tests' limit leaves room for the sanitized builds.
  set(limit 300)
  if("e2e" IN_LIST T_LABELS)
    set(limit 120)
  endif()
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/test-limit.sh;${limit}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
