# kelbri-bench's production cases (gang-write-verify N [--pg], loop-overhead): they run kelbri-cli
# and kelbri-vchip as programs. Deferred, as kelbri-bench itself is made by a file listed later.
function(kelbri_gang_bench)
  find_package(nlohmann_json REQUIRED)
  target_sources(kelbri-bench PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gang_bench.cpp
                                      ${CMAKE_SOURCE_DIR}/tests/support/child_process.cpp)
  target_include_directories(kelbri-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(kelbri-bench PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(kelbri-bench PRIVATE KELBRI_BENCH_GANG
                             KELBRI_CLI_EXE="$<TARGET_FILE:kelbri-cli>"
                             KELBRI_VCHIP_EXE="$<TARGET_FILE:kelbri-vchip>")
  add_dependencies(kelbri-bench kelbri-cli kelbri-vchip)
  target_link_libraries(kelbri-bench PRIVATE kelbri_test_pg)
  target_compile_definitions(kelbri-bench PRIVATE KELBRI_BENCH_PG)
endfunction()
cmake_language(DEFER CALL kelbri_gang_bench)
