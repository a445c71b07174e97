# kelbri-bench's record-store cases (store-per-board, records-stats, records-csv), on SQLite and on a
# PostgreSQL server of their own. Deferred, as kelbri-bench itself is made by a file listed later.
function(kelbri_store_bench)
  target_sources(kelbri-bench PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/store_bench.cpp)
  target_link_libraries(kelbri-bench PRIVATE kelbri_production kelbri_store kelbri_test_pg)
  target_compile_definitions(kelbri-bench PRIVATE KELBRI_BENCH_STORE
                             KELBRI_CLI_EXE="$<TARGET_FILE:kelbri-cli>")
  add_dependencies(kelbri-bench kelbri-cli)
endfunction()
cmake_language(DEFER CALL kelbri_store_bench)
