# The libFuzzer targets: tests/fuzz/<name>.cpp becomes fuzz_<name>, with a ctest (label "fuzz")
# that runs it briefly from its seed corpus in tests/fuzz/corpus/<name>/. What a run finds goes
# to the build dir (fuzz/<name>/corpus and fuzz/<name>/artifacts), never into the sources.
set(NETDISK_FUZZ_RUNS 20000 CACHE STRING "Executions of each fuzz target in its ctest")
set(NETDISK_FUZZ_SECONDS 30 CACHE STRING "Time bound of each fuzz target in its ctest")
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
add_custom_target(fuzz)
foreach(src ${FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE ui_demo)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz fuzz_${name})
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name})
  file(MAKE_DIRECTORY ${work}/corpus ${work}/artifacts)
  add_test(NAME fuzz_${name}
           COMMAND fuzz_${name} -runs=${NETDISK_FUZZ_RUNS} -max_total_time=${NETDISK_FUZZ_SECONDS} -artifact_prefix=${work}/artifacts/
                   ${work}/corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz)
endforeach()
