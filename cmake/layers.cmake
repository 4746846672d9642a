# cmake/layers.cmake: the layers of the engine and the rebuild. Each folder is one layer and one
# static library (its CMakeLists.txt names the sources), which links only the layers below it:
#   platform -> files -> keys -> btree -> param -> rebuild -> cli
# scripts/check-layers (the test layers_test) refuses an include against that direction.
# Included by the project (CMakeLists.txt) and by the fuzz build (fuzz/CMakeLists.txt), which
# builds the same libraries with its own compiler and instrumentation.
# Before including it: QVAULT_ROOT, the project's root; QVAULT_WARNINGS, the warning options
# for the layers' own code (empty in the fuzz build).
find_package(Threads REQUIRED)

function(qvault_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${QVAULT_ROOT})
  target_link_libraries(${name} PUBLIC ${L_DEPENDS})
  target_compile_options(${name} PRIVATE ${QVAULT_WARNINGS})
endfunction()

foreach(layer platform files keys btree param rebuild cli)
  add_subdirectory(${QVAULT_ROOT}/${layer} ${CMAKE_BINARY_DIR}/layers/${layer})
endforeach()

# Everything of the engine and the rebuild, for the tests and tools that use all of it.
add_library(qvault_engine INTERFACE)
target_link_libraries(qvault_engine INTERFACE qvault_rebuild_lib)
