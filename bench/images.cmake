# kelbri-bench-images: loading a 64 KiB HEX file in both encodings, and saving one as HEX and BIN.
find_package(benchmark REQUIRED)
add_executable(kelbri-bench-images ${CMAKE_CURRENT_LIST_DIR}/images_bench.cpp)
target_link_libraries(kelbri-bench-images PRIVATE kelbri_images kelbri_operations kelbri_recording_owner
                      benchmark::benchmark)
