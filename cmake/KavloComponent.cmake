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
  kavlo_add_subdirectories("${CMAKE_CURRENT_SOURCE_DIR}/src")
endmacro()

# kavlo_add_subdirectories(<dir>)
# Adds every direct sub-folder of <dir> that has a CMakeLists.txt, in name order.
function(kavlo_add_subdirectories dir)
  file(GLOB _subs LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*")
  list(SORT _subs)
  foreach(_s IN LISTS _subs)
    if(IS_DIRECTORY "${dir}/${_s}" AND EXISTS "${dir}/${_s}/CMakeLists.txt")
      add_subdirectory("${dir}/${_s}")
    endif()
  endforeach()
endfunction()
