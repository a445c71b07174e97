# fuzz_cli_numbers: the command line's number and page-list parsers on arbitrary text (libFuzzer,
# ASan, UBSan). The parsers' files (the command line's, and the option layer's numbers under
# them) are compiled into the target.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  find_package(nlohmann_json 3 REQUIRED)
  file(GLOB fuzz_numbers_options ${CMAKE_SOURCE_DIR}/src/options/*.cpp)
  add_executable(fuzz_cli_numbers ${CMAKE_CURRENT_LIST_DIR}/cli_numbers.cpp
                 ${CMAKE_SOURCE_DIR}/src/cli/parsing.cpp ${fuzz_numbers_options})
  target_include_directories(fuzz_cli_numbers PRIVATE ${CMAKE_SOURCE_DIR}/src ${KELBRI_IMAGES_GENERATED})
  target_link_libraries(fuzz_cli_numbers PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(fuzz_cli_numbers PRIVATE _GLIBCXX_ASSERTIONS)
  target_compile_options(fuzz_cli_numbers PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_cli_numbers PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
