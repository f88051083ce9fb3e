# Resources that ship inside the core, turned into sources at build time (cmake/EmbedResource.cmake).
# The fuzz build is the main build with other flags, so every build of the core carries the same bytes.
function(harbinode_core_resources target root)
  set(_catalog ${root}/Sources/HarbinodeCore/Fleet/default-tools.json)
  set(_source ${CMAKE_CURRENT_BINARY_DIR}/generated/DefaultToolsResource.cpp)
  add_custom_command(
    OUTPUT ${_source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_catalog} -DOUTPUT=${_source} -DFUNCTION=defaultToolsResource
            -P ${root}/cmake/EmbedResource.cmake
    DEPENDS ${_catalog} ${root}/cmake/EmbedResource.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${_source})
endfunction()
