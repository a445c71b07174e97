# kelbri-bench's chip-line cases (write-verify-1m, sector-page-erase) through the device core.
# Deferred, as kelbri-bench itself is made by a file listed later.
function(kelbri_chips_bench)
  target_sources(kelbri-bench PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/chips_bench.cpp)
  target_link_libraries(kelbri-bench PRIVATE kelbri_device)
  target_compile_definitions(kelbri-bench PRIVATE KELBRI_BENCH_CHIPS)
endfunction()
cmake_language(DEFER CALL kelbri_chips_bench)
