# fuzz_options_file: the --options-from reader on arbitrary text (libFuzzer, ASan, UBSan).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The command line's own files are compiled into the target so that coverage sees the reader
  # and the field parsers behind it; the layers below are linked as they are.
  find_package(CLI11 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  file(GLOB fuzz_cli_sources ${CMAKE_SOURCE_DIR}/src/cli/*.cpp)
  list(REMOVE_ITEM fuzz_cli_sources ${CMAKE_SOURCE_DIR}/src/cli/main.cpp)
  add_executable(fuzz_options_file ${CMAKE_CURRENT_LIST_DIR}/options_file.cpp ${fuzz_cli_sources})
  target_include_directories(fuzz_options_file PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(fuzz_options_file PRIVATE kelbri_production kelbri_device kelbri_images
                        kelbri_options nlohmann_json::nlohmann_json CLI11::CLI11)
  target_compile_definitions(fuzz_options_file PRIVATE KELBRI_VERSION="${PROJECT_VERSION}"
                             _GLIBCXX_ASSERTIONS)
  target_compile_options(fuzz_options_file PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_options_file PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
