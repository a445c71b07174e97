# fuzz_hex_file: the HEX reader over arbitrary bytes (libFuzzer, ASan, UBSan).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The layer is compiled into the target so that the sanitizers and coverage see it, and the
  # library that the other targets link stays as it is. Checked indexing catches a write past
  # the image that would still land inside the image object.
  file(GLOB images_sources ${CMAKE_SOURCE_DIR}/src/images/*.cpp)
  add_executable(fuzz_hex_file ${CMAKE_CURRENT_LIST_DIR}/hex_file.cpp ${images_sources}
                 ${CMAKE_SOURCE_DIR}/src/operations/image_files.cpp
                 ${CMAKE_SOURCE_DIR}/src/common/message.cpp
                 ${CMAKE_SOURCE_DIR}/tests/support/owners/recording_owner.cpp)
  target_include_directories(fuzz_hex_file PRIVATE ${CMAKE_SOURCE_DIR}/src ${KELBRI_IMAGES_GENERATED} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_hex_file PRIVATE elf)
  target_compile_definitions(fuzz_hex_file PRIVATE _GLIBCXX_ASSERTIONS)
  target_compile_options(fuzz_hex_file PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_hex_file PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
