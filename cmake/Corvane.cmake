# Shared build rules: the warnings of our own code (errors with CORVANE_WERROR),
# sanitizers, and the two helpers every folder uses to declare a library or a
# test executable.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

if(CORVANE_SANITIZE)
  # No vptr check: WebKit's JavaScript engine releases its own shared pointers
  # through the standard library's out-of-line helpers, which resolve to our
  # instrumented copies, and the check then reports the engine's uninstrumented
  # objects as having invalid type information.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (CC=clang CXX=clang++): libFuzzer is clang's")
  endif()
  # Every library is instrumented for coverage; only the targets link the
  # fuzzer's main. Warnings stay warnings here: the g++ builds enforce them.
  set(CORVANE_WERROR OFF)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()
if(CORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# corvane_module(NAME [SOURCES files...] [DEPS targets...] [PUBLIC_DEPS targets...])
# Without SOURCES, every .cpp file of the calling folder is compiled.
# Headers are included from src/ as "folder/file.h".
function(corvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${M_PUBLIC_DEPS} ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${M_PUBLIC_DEPS} ${M_DEPS})
  endif()
endfunction()

# corvane_test(NAME SOURCES files... DEPS targets... [LABELS labels...]
#              [RESOURCE_LOCK names...])
# One GoogleTest executable registered with CTest, test by test. Tests that
# share a RESOURCE_LOCK name (for example a well-known name on the test's
# session bus) never run at the same time.
function(corvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} -Wno-conversion -Wno-sign-conversion)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # An empty value would be dropped on the way and shift the pairs.
  set(properties LABELS "${T_LABELS}")
  if(NOT T_LABELS)
    set(properties)
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
