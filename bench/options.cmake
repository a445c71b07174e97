# kelbri-bench-reports: how long the result pages take to build (the 64 KiB hex dump above all).
find_package(benchmark REQUIRED)
add_executable(kelbri-bench-reports ${CMAKE_CURRENT_SOURCE_DIR}/options_bench.cpp)
target_link_libraries(kelbri-bench-reports PRIVATE kelbri_options benchmark::benchmark)
