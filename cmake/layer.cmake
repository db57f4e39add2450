# The standard headers the product's sources include most, precompiled once
# per configuration and shared by every layer (each source would otherwise
# parse them anew, about 1.5 s apiece). Only the standard library: a source
# still includes the product headers it uses. The owner compiles an empty
# source with the layers' flags.
set(KORVEL_STD_HEADERS <algorithm> <array> <atomic> <bit> <charconv> <chrono> <cmath> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <functional> <limits> <memory> <mutex> <numbers> <optional> <span> <string> <string_view>
    <type_traits> <utility> <vector>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/std_headers.cpp CONTENT "// The owner of the layers' precompiled standard headers.\n")
add_library(korvel_std_headers OBJECT ${CMAKE_BINARY_DIR}/std_headers.cpp)
target_precompile_headers(korvel_std_headers PRIVATE ${KORVEL_STD_HEADERS})
# korvel_share_std_headers(<target>...): static libraries beside the layers
# (the tools' and tests' support code) take the same precompiled headers.
function(korvel_share_std_headers)
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM korvel_std_headers)
  endforeach()
endfunction()

# korvel_add_layer(<target> [RECURSE] [OWN_OPTIONS] [DEPS <targets>]): the
# static library of one source folder (its *.cpp files; with RECURSE those
# of its sub-folders too), linked against the layers below it. Every layer
# exports the repository root as its include directory; the include check
# (scripts/check_layers.sh) keeps includes pointing downwards. A layer that
# adds compile options of its own (OWN_OPTIONS) precompiles the standard
# headers itself, since a precompiled header serves only the flags it was
# built with.
function(korvel_add_layer target)
  cmake_parse_arguments(ARG "RECURSE;OWN_OPTIONS" "" "DEPS" ${ARGN})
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
  if(ARG_OWN_OPTIONS)
    target_precompile_headers(${target} PRIVATE ${KORVEL_STD_HEADERS})
  else()
    korvel_share_std_headers(${target})
  endif()
endfunction()
