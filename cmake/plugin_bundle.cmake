# Plug-in bundles: korvel_add_plugin_bundles(<name> NAME <BundleName>
#   SOURCES <files> LIBRARIES <libs> [TEST])
# builds <BundleName>.clap and <BundleName>.vst3 (a folder holding
# Contents/<machine>-linux/<BundleName>.so) into build/<preset>/bundles/,
# each exporting only its format's entry points, with install targets
# install_<name>_clap and install_<name>_vst3 that copy them to ~/.clap and
# ~/.vst3 (or -DDEST=<dir>). Bundles not marked TEST join install_plugins.
set(KORVEL_BUNDLE_DIR ${PROJECT_BINARY_DIR}/bundles)
set_property(GLOBAL PROPERTY KORVEL_PLUGIN_INSTALL_TARGETS "")

function(korvel_add_plugin_bundles target)
  cmake_parse_arguments(ARG "TEST" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  set(clap ${target}_clap)
  add_library(${clap} MODULE ${ARG_SOURCES})
  target_link_libraries(${clap} PRIVATE ${ARG_LIBRARIES} korvel_clap)
  # Pull the entry out of the framework library and export nothing else;
  # outside the sanitizer and fuzz builds (whose runtime lives in the host
  # program) every symbol must resolve at link time.
  target_link_options(${clap} PRIVATE
    "-Wl,--undefined=clap_entry"
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/clap_exports.map"
    "$<$<NOT:$<CONFIG:Asan,Tsan,Fuzz>>:-Wl,--no-undefined>")
  set_target_properties(${clap} PROPERTIES
    PREFIX "" SUFFIX ".clap" OUTPUT_NAME ${ARG_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${KORVEL_BUNDLE_DIR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/clap_exports.map)
  add_custom_target(install_${clap}
    COMMAND ${CMAKE_COMMAND} -DBUNDLE=$<TARGET_FILE:${clap}> -DKIND=clap
            -P ${PROJECT_SOURCE_DIR}/cmake/install_bundle.cmake
    DEPENDS ${clap} VERBATIM)

  set(vst3 ${target}_vst3)
  set(vst3_bundle ${KORVEL_BUNDLE_DIR}/${ARG_NAME}.vst3)
  add_library(${vst3} MODULE ${ARG_SOURCES})
  target_link_libraries(${vst3} PRIVATE ${ARG_LIBRARIES} korvel_vst3)
  # As for the wrapper (framework/vst3/CMakeLists.txt): host objects have
  # the host's types, which the vptr check would refuse.
  target_compile_options(${vst3} PRIVATE $<$<CONFIG:Asan,Fuzz>:-fno-sanitize=vptr>)
  target_link_options(${vst3} PRIVATE
    "-Wl,--undefined=GetPluginFactory"
    "-Wl,--undefined=ModuleEntry"
    "-Wl,--undefined=ModuleExit"
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/vst3_exports.map"
    "$<$<NOT:$<CONFIG:Asan,Tsan,Fuzz>>:-Wl,--no-undefined>")
  # Hosts look for the shared object named after the bundle, without the
  # "lib" prefix, in the folder of their machine's architecture.
  set_target_properties(${vst3} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME ${ARG_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${vst3_bundle}/Contents/${CMAKE_SYSTEM_PROCESSOR}-linux
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/vst3_exports.map)
  add_custom_target(install_${vst3}
    COMMAND ${CMAKE_COMMAND} -DBUNDLE=${vst3_bundle} -DKIND=vst3
            -P ${PROJECT_SOURCE_DIR}/cmake/install_bundle.cmake
    DEPENDS ${vst3} VERBATIM)

  if(NOT ARG_TEST)
    set_property(GLOBAL APPEND PROPERTY KORVEL_PLUGIN_INSTALL_TARGETS
                 install_${clap} install_${vst3})
  endif()
endfunction()
