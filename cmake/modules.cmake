# Each folder of src/ is one static library, orvidel_<name>, built from every .cpp file in it; a folder
# without sources yet is an interface library. Its dependencies name the layering of the tree.
function(orvidel_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;DEFS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(target orvidel_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  foreach(dep ${M_DEPS})
    target_link_libraries(${target} ${scope} orvidel_${dep})
  endforeach()
  if(M_LIBS)
    target_link_libraries(${target} ${scope} ${M_LIBS})
  endif()
  if(M_DEFS)
    target_compile_definitions(${target} ${scope} ${M_DEFS})
  endif()
endfunction()

# Unit tests of one module: tests/unit/<name>/*.cpp into unit_<name>.
function(orvidel_unit_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  orvidel_test_executable(unit_${name} "${srcs}" "${name};${T_DEPS}" "unit;${T_LABELS}")
endfunction()

# Integration tests: tests/integration/<name>/*.cpp into integration_<name>.
function(orvidel_integration_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/integration/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  orvidel_test_executable(integration_${name} "${srcs}" "${T_DEPS}" "integration;${T_LABELS}")
endfunction()

function(orvidel_test_executable target srcs deps labels)
  add_executable(${target} ${srcs})
  foreach(dep ${deps})
    if(TARGET orvidel_${dep})
      target_link_libraries(${target} PRIVATE orvidel_${dep})
    elseif(TARGET ${dep})
      target_link_libraries(${target} PRIVATE ${dep})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE orvidel_testsupport GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    ORVIDEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ORVIDEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 600)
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
