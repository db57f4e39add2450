# korvel_add_layer(<target> [RECURSE] [DEPS <targets>]): the static library of
# one source folder (its *.cpp files; with RECURSE those of its sub-folders
# too), linked against the layers below it. Every layer exports the
# repository root as its include directory; the include check
# (scripts/check_layers.sh) keeps includes pointing downwards.
function(korvel_add_layer target)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()
