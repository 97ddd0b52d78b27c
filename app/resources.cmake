# Compiles the stored window layouts into the program: each app/*.layout.xml
# becomes a generated source of exitwatch_app that holds its bytes as
# detail::<name>_layout and detail::<name>_layout_size.
file(GLOB _exitwatch_layouts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.layout.xml)
foreach(_layout ${_exitwatch_layouts})
  get_filename_component(_unit ${_layout} NAME)
  string(REGEX REPLACE "\\.layout\\.xml$" "" _unit ${_unit})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/${_unit}_layout.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_layout} -DOUTPUT=${_out} -DSYMBOL=${_unit}_layout
            -P ${CMAKE_CURRENT_LIST_DIR}/EmbedResource.cmake
    DEPENDS ${_layout} ${CMAKE_CURRENT_LIST_DIR}/EmbedResource.cmake
    COMMENT "Embedding the stored layout of ${_unit}"
    VERBATIM)
  target_sources(exitwatch_app PRIVATE ${_out})
endforeach()
