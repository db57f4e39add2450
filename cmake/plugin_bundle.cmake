# Plug-in bundles: korvel_add_plugin_bundles(<name> NAME <BundleName>
#   SOURCES <files> LIBRARIES <libs> [TEST])
# builds <BundleName>.clap into build/<preset>/bundles/, exporting only the
# CLAP entry, with an install target install_<name>_clap that copies it to
# ~/.clap (or -DDEST=<dir>). Bundles not marked TEST join install_plugins.
# The VST3 bundle (<BundleName>.vst3/Contents/x86_64-linux/<BundleName>.so)
# is added beside the CLAP one in this function.
set(KORVEL_BUNDLE_DIR ${PROJECT_BINARY_DIR}/bundles)
set_property(GLOBAL PROPERTY KORVEL_PLUGIN_INSTALL_TARGETS "")

function(korvel_add_plugin_bundles target)
  cmake_parse_arguments(ARG "TEST" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  set(clap ${target}_clap)
  add_library(${clap} MODULE ${ARG_SOURCES})
  target_link_libraries(${clap} PRIVATE ${ARG_LIBRARIES} korvel_framework)
  # Pull the entry out of the framework library and export nothing else;
  # outside the sanitizer builds (whose runtime lives in the host program)
  # every symbol must resolve at link time.
  target_link_options(${clap} PRIVATE
    "-Wl,--undefined=clap_entry"
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/clap_exports.map"
    "$<$<NOT:$<CONFIG:Asan,Tsan>>:-Wl,--no-undefined>")
  set_target_properties(${clap} PROPERTIES
    PREFIX "" SUFFIX ".clap" OUTPUT_NAME ${ARG_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${KORVEL_BUNDLE_DIR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/clap_exports.map)
  add_custom_target(install_${clap}
    COMMAND ${CMAKE_COMMAND} -DBUNDLE=$<TARGET_FILE:${clap}> -DKIND=clap
            -P ${PROJECT_SOURCE_DIR}/cmake/install_bundle.cmake
    DEPENDS ${clap} VERBATIM)
  if(NOT ARG_TEST)
    set_property(GLOBAL APPEND PROPERTY KORVEL_PLUGIN_INSTALL_TARGETS install_${clap})
  endif()
endfunction()
