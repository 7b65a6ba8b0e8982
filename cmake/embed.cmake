# Compiles files of the source tree into the program as byte arrays, looked up by their relative
# path through embeddedFile() (src/app/embedded.h).
function(zarmo_embed output)
  set(inputs "")
  foreach(name IN LISTS ARGN)
    list(APPEND inputs ${CMAKE_SOURCE_DIR}/${name})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} "-DNAMES=${ARGN}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    VERBATIM)
endfunction()
