# embed_files(<out-var> <symbol> files...): compiles the files into the binary as a table
# {name, bytes, etag, gzip, brotli} reachable through the function <symbol>() declared in
# ui/embedded.hpp. Each file is compressed at build time by the precompress tool; a compressed
# form is kept only where it is clearly smaller.
function(embed_files out symbol)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embedded.cpp)
  set(zdir ${CMAKE_CURRENT_BINARY_DIR}/precompressed/${symbol})
  set(compressed "")
  foreach(f ${ARGN})
    get_filename_component(name ${f} NAME)
    add_custom_command(OUTPUT ${zdir}/${name}.gz ${zdir}/${name}.br
      COMMAND ${CMAKE_COMMAND} -E make_directory ${zdir}
      COMMAND precompress ${f} ${zdir}/${name}.gz ${zdir}/${name}.br
      DEPENDS ${f} precompress VERBATIM)
    list(APPEND compressed ${zdir}/${name}.gz ${zdir}/${name}.br)
  endforeach()
  string(REPLACE ";" "|" joined "${ARGN}")
  add_custom_command(OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DOUT=${gen} -DSYMBOL=${symbol} -DZDIR=${zdir} "-DFILES=${joined}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${ARGN} ${compressed} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${symbol}" VERBATIM)
  set(${out} ${gen} PARENT_SCOPE)
endfunction()
