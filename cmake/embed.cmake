# embed_files(<out-var> <symbol> files...): compiles the files into the binary as a table
# {name, bytes} reachable through the function <symbol>() declared in ui/embedded.hpp.
function(embed_files out symbol)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embedded.cpp)
  string(REPLACE ";" "|" joined "${ARGN}")
  add_custom_command(OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DOUT=${gen} -DSYMBOL=${symbol} "-DFILES=${joined}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${symbol}" VERBATIM)
  set(${out} ${gen} PARENT_SCOPE)
endfunction()
