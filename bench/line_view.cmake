# kelbri-bench's line-page case (line-view): the page's data over a million records, and the
# server's load with twenty followers. Deferred, as kelbri-bench itself is made by a file listed
# later.
function(kelbri_line_view_bench)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_sources(kelbri-bench PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/line_view_bench.cpp)
  target_link_libraries(kelbri-bench PRIVATE kelbri_lineview kelbri_store kelbri_test_pg
                                             PkgConfig::BENCH_HTTPLIB)
  # The child process helper, unless the production cases brought it already.
  get_target_property(bench_sources kelbri-bench SOURCES)
  if(NOT bench_sources MATCHES "child_process.cpp")
    target_sources(kelbri-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/child_process.cpp)
  endif()
  target_include_directories(kelbri-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(kelbri-bench PRIVATE KELBRI_BENCH_LINEVIEW
                                                  KELBRI_CLI_EXE="$<TARGET_FILE:kelbri-cli>")
  add_dependencies(kelbri-bench kelbri-cli)
endfunction()
cmake_language(DEFER CALL kelbri_line_view_bench)
