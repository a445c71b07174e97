# fuzz_options_file: the options-file reader on arbitrary text (libFuzzer, ASan, UBSan).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The option layer's own files are compiled into the target so that coverage sees the reader
  # and the field parsers behind it.
  file(GLOB fuzz_options_sources ${CMAKE_SOURCE_DIR}/src/options/*.cpp)
  add_executable(fuzz_options_file ${CMAKE_CURRENT_LIST_DIR}/options_file.cpp ${fuzz_options_sources})
  target_include_directories(fuzz_options_file PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(fuzz_options_file PRIVATE _GLIBCXX_ASSERTIONS)
  target_compile_options(fuzz_options_file PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_options_file PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
