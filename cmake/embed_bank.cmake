# korvel_embed_bank(<target> <json file>): an object library that defines
# korvel::embedded_bank_text() over the file's bytes, assembled into the
# object with .incbin (no generated source of megabytes to compile). The
# object is rebuilt when the file changes.
function(korvel_embed_bank target file)
  if(file MATCHES "[\"\\\\]")
    message(FATAL_ERROR "bank file path must hold no quotation mark or backslash: ${file}")
  endif()
  set(KORVEL_BANK_FILE ${file})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/embedded_bank.cpp.in ${source} @ONLY)
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS ${file})
  # Objects, not an archive: linked in whatever the order of libraries.
  add_library(${target} OBJECT ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
