# kavlo_add_gtest(<name> SOURCES ... LIBS ...)
# One GoogleTest executable registered with CTest, test by test.
function(kavlo_add_gtest name)
  if(NOT KAVLO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # GoogleTest behind an interface of its own, so that it comes after the
  # libraries under test on the link line (a hooked library's archive is
  # itself reached through an interface).
  if(NOT TARGET kavlo_gtest)
    add_library(kavlo_gtest INTERFACE)
    target_link_libraries(kavlo_gtest INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} kavlo_gtest)
  kavlo_make_test_variant(${name})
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
  # The program run whole as well, every test in one process: state one test
  # leaves behind must not break the next (give it a reset hook).
  # It takes as long as all its tests together: give it room beyond the
  # default per-test time-out.
  add_test(NAME ${name}.whole COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY "${T_WORKING_DIRECTORY}")
  set_tests_properties(${name}.whole PROPERTIES TIMEOUT 3600 LABELS whole)
endfunction()

# kavlo_node_addon(<target> OUTPUT_NAME <name> [NAPI_VERSION n] [TEST_VARIANT] SOURCES ...)
# A Node-API module written to build/out/<name>.node; with TEST_VARIANT, the
# addon's test twin, written to build/test-out/<name>.node.
function(kavlo_node_addon target)
  cmake_parse_arguments(A "TEST_VARIANT" "OUTPUT_NAME;NAPI_VERSION" "SOURCES" ${ARGN})
  if(NOT A_NAPI_VERSION)
    set(A_NAPI_VERSION 8)
  endif()
  add_library(${target} MODULE ${A_SOURCES})
  set(_out "${KAVLO_OUT_DIR}")
  if(A_TEST_VARIANT)
    set(_out "${KAVLO_TEST_OUT_DIR}")
    kavlo_make_test_variant(${target})
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".node" OUTPUT_NAME "${A_OUTPUT_NAME}"
    LIBRARY_OUTPUT_DIRECTORY "${_out}"
    CXX_VISIBILITY_PRESET hidden
    # The shared libraries shipped beside it (libkavlo_openmp_wait) are
    # found there wherever the addon goes.
    BUILD_RPATH "$ORIGIN")
  target_include_directories(${target} SYSTEM PRIVATE "${NODE_API_INCLUDE_DIR}" "${NODE_ADDON_API_DIR}")
  target_compile_definitions(${target} PRIVATE NAPI_VERSION=${A_NAPI_VERSION} NODE_ADDON_API_DISABLE_DEPRECATED NAPI_CPP_EXCEPTIONS)
  # Node's napi_* symbols stay undefined here and resolve from the host process.
endfunction()

# --- Test variants ---------------------------------------------------------
# Test-only code (test exports, control channels, overrides inside the model
# library) is compiled with KAVLO_TEST_HOOKS defined, and only into test
# variants: executables and modules whose KAVLO_TEST_VARIANT property is ON.
# Every GoogleTest executable is one; each deliverable has a test twin of the
# same name in build/test-out/ (kavlo_node_addon TEST_VARIANT, or
# kavlo_make_test_variant plus KAVLO_TEST_OUT_DIR). The deliverables in
# build/out/ never carry test code, and tests always load the twins.
#
# A library with test-only code is declared with kavlo_hooked_library; its
# callers link <name> as usual and get the hooked build exactly when the
# final program being linked is a test variant. A header must not change
# its declarations under KAVLO_TEST_HOOKS (both builds share it).

# kavlo_make_test_variant(<target>)
# Marks an executable or module as a test variant.
function(kavlo_make_test_variant target)
  set_target_properties(${target} PROPERTIES KAVLO_TEST_VARIANT ON)
  target_compile_definitions(${target} PRIVATE KAVLO_TEST_HOOKS=1)
endfunction()

# kavlo_hooked_library(<name> SOURCES ... [TEST_SOURCES ...])
# Builds the static library twice: <name>_release, and (with tests on)
# <name>_testing with KAVLO_TEST_HOOKS defined and TEST_SOURCES added.
# <name> is an interface that links the one the final program needs. The
# variable <name>_VARIANTS (set for the caller) lists both, to give them
# their include directories and libraries:
#     foreach(t IN LISTS <name>_VARIANTS)
#       target_link_libraries(${t} PUBLIC ...)
#     endforeach()
function(kavlo_hooked_library name)
  cmake_parse_arguments(H "" "" "SOURCES;TEST_SOURCES" ${ARGN})
  add_library(${name}_release STATIC ${H_SOURCES})
  set(_variants ${name}_release)
  add_library(${name} INTERFACE)
  # The fuzz build (scripts/fuzz.sh) needs the hooks too, without the tests.
  if(KAVLO_BUILD_TESTS OR KAVLO_FUZZ)
    add_library(${name}_testing STATIC ${H_SOURCES} ${H_TEST_SOURCES})
    target_compile_definitions(${name}_testing PRIVATE KAVLO_TEST_HOOKS=1)
    list(APPEND _variants ${name}_testing)
    target_link_libraries(${name} INTERFACE
      "$<IF:$<BOOL:$<TARGET_PROPERTY:KAVLO_TEST_VARIANT>>,${name}_testing,${name}_release>")
  else()
    target_link_libraries(${name} INTERFACE ${name}_release)
  endif()
  set(${name}_VARIANTS ${_variants} PARENT_SCOPE)
endfunction()

# kavlo_build_for_speed()
# In the optimised configurations (RelWithDebInfo, the default, and Release)
# the targets of the calling directory, and of the directories it adds
# afterwards, are compiled at -O3 instead of -O2 (the flags variables are
# directory-scoped); RelWithDebInfo keeps its debug information. Used for
# ggml, llama.cpp and the model library, where the time goes.
macro(kavlo_build_for_speed)
  foreach(_lang C CXX)
    foreach(_cfg RELWITHDEBINFO RELEASE)
      string(REGEX REPLACE "(^| )-O[0-3s]( |$)" "\\1-O3\\2" CMAKE_${_lang}_FLAGS_${_cfg} "${CMAKE_${_lang}_FLAGS_${_cfg}}")
    endforeach()
  endforeach()
endmacro()
