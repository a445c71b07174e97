# kelbri-soak: 1,000 programming runs through the program panel, printing descriptors and memory.
if(KELBRI_BUILD_APP)
  add_executable(kelbri-soak ${CMAKE_CURRENT_LIST_DIR}/panel_soak.cpp)
  target_link_libraries(kelbri-soak PRIVATE kelbri_app kelbri_vchip kelbri_scripted_owner)
endif()
