# fuzz_isp_link: the boot-loader link against a peer that answers with arbitrary bytes, on an
# in-memory line on virtual time.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_isp_link ${CMAKE_CURRENT_SOURCE_DIR}/isp_link.cpp
                 ${CMAKE_SOURCE_DIR}/src/protocol/frames.cpp
                 ${CMAKE_SOURCE_DIR}/src/protocol/isp_link.cpp
                 ${CMAKE_SOURCE_DIR}/src/serial/link_transport.cpp
                 ${CMAKE_SOURCE_DIR}/src/serial/serial_port.cpp
                 ${CMAKE_SOURCE_DIR}/src/serial/posix_port.cpp
                 ${CMAKE_SOURCE_DIR}/src/serial/reset_modes.cpp
                 ${CMAKE_SOURCE_DIR}/src/serial/modem_lines.cpp
                 ${CMAKE_SOURCE_DIR}/src/common/message.cpp
                 ${CMAKE_SOURCE_DIR}/vchip/memory/memory_line.cpp
                 ${CMAKE_SOURCE_DIR}/vchip/settings.cpp)
  target_include_directories(fuzz_isp_link PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_isp_link PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_isp_link PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_isp_link PRIVATE Threads::Threads)
endif()
