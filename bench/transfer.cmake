# kelbri-bench: 64 KiB through IspLink against the virtual chip, against the wire limit.
if(TARGET kelbri_vchip AND TARGET kelbri_operations)
  add_executable(kelbri-bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
  target_link_libraries(kelbri-bench PRIVATE kelbri_operations kelbri_vchip)
endif()
