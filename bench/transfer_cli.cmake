# kelbri-bench's command-line cases: kelbri-cli against kelbri-vchip, both as processes.
# After transfer.cmake, which makes kelbri-bench.
target_sources(kelbri-bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cli_case.cpp)
target_compile_definitions(kelbri-bench PRIVATE KELBRI_BENCH_CLI
                           KELBRI_CLI_EXE="$<TARGET_FILE:kelbri-cli>"
                           KELBRI_VCHIP_EXE="$<TARGET_FILE:kelbri-vchip>")
add_dependencies(kelbri-bench kelbri-cli kelbri-vchip)
