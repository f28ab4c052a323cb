# zorv_library(<target> SOURCES <files...> [DEPENDS <targets...>])
#
# One static library of the program, with the libraries it uses declared. Its
# objects are also linked once more as a shared object ("<target>_linkcheck")
# against the link checks of its declared dependencies only, with
# --no-undefined: a symbol taken from a library that is not declared fails that
# link, and a cycle between declared dependencies stops CMake at configure time
# (cycles are allowed only among static libraries). The static libraries are
# what the program and the tests link.
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_objects PUBLIC ${ARG_DEPENDS})

  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})

  add_library(${name}_linkcheck SHARED $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name}_linkcheck PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/linkcheck)
  target_link_options(${name}_linkcheck PRIVATE -Wl,--no-undefined -Wl,--no-copy-dt-needed-entries)
  foreach(dep IN LISTS ARG_DEPENDS)
    if(TARGET ${dep}_linkcheck)
      target_link_libraries(${name}_linkcheck PRIVATE ${dep}_linkcheck)
    else()
      target_link_libraries(${name}_linkcheck PRIVATE ${dep})
    endif()
  endforeach()
endfunction()
