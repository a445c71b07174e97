# fuzz_user_data: the user-data field reader on arbitrary bytes (libFuzzer, ASan, UBSan).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The reader is compiled into the target so that the sanitizers and coverage see it.
  add_executable(fuzz_user_data ${CMAKE_CURRENT_SOURCE_DIR}/user_data.cpp
                 ${CMAKE_SOURCE_DIR}/src/options/user_data.cpp)
  target_include_directories(fuzz_user_data PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(fuzz_user_data PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_user_data PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
