# `kelbri-cli program` against virtual chips.
add_executable(production_tests ${CMAKE_CURRENT_LIST_DIR}/production_test.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/production_options_test.cpp)
target_link_libraries(production_tests PRIVATE kelbri_cli kelbri_vchip kelbri_test_support
                                               GTest::gtest_main)
target_compile_definitions(production_tests PRIVATE KELBRI_CLI_EXE="$<TARGET_FILE:kelbri-cli>"
                                                    KELBRI_VCHIP_EXE="$<TARGET_FILE:kelbri-vchip>")
add_dependencies(production_tests kelbri-cli kelbri-vchip)
gtest_discover_tests(production_tests DISCOVERY_TIMEOUT 30)
kelbri_unity(production_tests)
