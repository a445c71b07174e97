# fuzz_srec_file: the S-record reader over arbitrary bytes (libFuzzer, ASan, UBSan).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Built like fuzz_hex_file: the whole image layer inside the target, indexing checked.
  file(GLOB images_sources ${CMAKE_SOURCE_DIR}/src/images/*.cpp)
  add_executable(fuzz_srec_file ${CMAKE_CURRENT_LIST_DIR}/srec_file.cpp ${images_sources}
                 ${CMAKE_SOURCE_DIR}/src/common/message.cpp)
  target_include_directories(fuzz_srec_file PRIVATE ${CMAKE_SOURCE_DIR}/src ${KELBRI_IMAGES_GENERATED})
  target_link_libraries(fuzz_srec_file PRIVATE elf)
  target_compile_definitions(fuzz_srec_file PRIVATE _GLIBCXX_ASSERTIONS)
  target_compile_options(fuzz_srec_file PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_srec_file PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
