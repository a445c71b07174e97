# fuzz_per_board_answer: the per-board program's answer on arbitrary bytes (libFuzzer, ASan, UBSan).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(fuzz_per_board_answer ${CMAKE_CURRENT_SOURCE_DIR}/per_board_answer.cpp
                 ${CMAKE_SOURCE_DIR}/src/production/per_board/answer.cpp)
  target_include_directories(fuzz_per_board_answer PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(fuzz_per_board_answer PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(fuzz_per_board_answer PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_per_board_answer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
