# kavlo_add_gtest(<name> SOURCES ... LIBS ...)
# One GoogleTest executable registered with CTest, test by test.
function(kavlo_add_gtest name)
  if(NOT KAVLO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  # The test environment goes in through env(1) as the test launcher: a list
  # given as the ENVIRONMENT property would be split apart by test discovery,
  # leaving only its first variable set.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;KAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KAVLO_BUILD_DIR=${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${T_WORKING_DIRECTORY}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# kavlo_node_addon(<target> OUTPUT_NAME <name> [NAPI_VERSION n] SOURCES ...)
# A Node-API module written to build/out/<name>.node.
function(kavlo_node_addon target)
  cmake_parse_arguments(A "" "OUTPUT_NAME;NAPI_VERSION" "SOURCES" ${ARGN})
  if(NOT A_NAPI_VERSION)
    set(A_NAPI_VERSION 8)
  endif()
  add_library(${target} MODULE ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".node" OUTPUT_NAME "${A_OUTPUT_NAME}"
    LIBRARY_OUTPUT_DIRECTORY "${KAVLO_OUT_DIR}"
    CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${target} SYSTEM PRIVATE "${NODE_API_INCLUDE_DIR}" "${NODE_ADDON_API_DIR}")
  target_compile_definitions(${target} PRIVATE NAPI_VERSION=${A_NAPI_VERSION} NODE_ADDON_API_DISABLE_DEPRECATED NAPI_CPP_EXCEPTIONS)
  # Node's napi_* symbols stay undefined here and resolve from the host process.
endfunction()
