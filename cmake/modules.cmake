# Each folder of src/ is one static library, orvidel_<name>, built from every .cpp file in it. Its
# dependencies (DEPS, other folders; LIBS, outside libraries) name the layering of the tree.
function(orvidel_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(target orvidel_${name})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  foreach(dep ${M_DEPS})
    target_link_libraries(${target} PUBLIC orvidel_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC ${M_LIBS})
endfunction()

# Builds every file below root into the target as a tree of bytes (web/embedded.h), returned by the named
# function; the generated source is remade whenever a file of the tree changes.
function(orvidel_embed_tree target root func name)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/*)
  set(out ${CMAKE_BINARY_DIR}/generated/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DOUT=${out} -DFUNC=${func} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${root}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
