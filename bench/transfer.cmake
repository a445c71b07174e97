# kelbri-bench: 64 KiB through IspLink against the virtual chip, against the wire limit; with the
# window built, also the same work started from the program panel.
if(KELBRI_BUILD_APP)
  add_executable(kelbri-bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/panel_case.cpp)
  target_link_libraries(kelbri-bench PRIVATE kelbri_operations kelbri_vchip kelbri_app
                        kelbri_scripted_owner)
  target_compile_definitions(kelbri-bench PRIVATE KELBRI_BENCH_PANEL)
else()
  add_executable(kelbri-bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
  target_link_libraries(kelbri-bench PRIVATE kelbri_operations kelbri_vchip)
endif()
