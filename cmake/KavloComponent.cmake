# kavlo_component(<umbrella-target>)
# A component is an umbrella INTERFACE library over its modules. Each module
# is a folder src/<module> with its own CMakeLists.txt that defines a library
# and links it into the umbrella:
#     target_link_libraries(<umbrella> INTERFACE <module-target>)
# Public headers of all modules live under the component's include/.
# Every module folder with a CMakeLists.txt is picked up.
macro(kavlo_component umbrella)
  add_library(${umbrella} INTERFACE)
  target_include_directories(${umbrella} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
  file(GLOB _kavlo_modules LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/src/*")
  list(SORT _kavlo_modules)
  foreach(_m IN LISTS _kavlo_modules)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/src/${_m}/CMakeLists.txt")
      add_subdirectory("src/${_m}")
    endif()
  endforeach()
endmacro()
