# `kelbri-cli program` against virtual chips.
add_executable(production_tests ${CMAKE_CURRENT_LIST_DIR}/production_test.cpp)
target_link_libraries(production_tests PRIVATE kelbri_cli kelbri_vchip kelbri_test_support
                                               GTest::gtest_main)
target_compile_definitions(production_tests PRIVATE KELBRI_CLI_EXE="$<TARGET_FILE:kelbri-cli>"
                                                    KELBRI_VCHIP_EXE="$<TARGET_FILE:kelbri-vchip>")
add_dependencies(production_tests kelbri-cli kelbri-vchip)
gtest_discover_tests(production_tests DISCOVERY_TIMEOUT 30)
kelbri_unity(production_tests)

# The same with the record store, SQLite and a PostgreSQL server of the tests' own: one process
# for the suite, so that the server starts once.
find_package(nlohmann_json 3 REQUIRED)
add_executable(production_store_tests ${CMAKE_CURRENT_LIST_DIR}/production_store_test.cpp)
target_include_directories(production_store_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(production_store_tests PRIVATE kelbri_store kelbri_vchip kelbri_test_pg
                                                     kelbri_test_support
                                                     nlohmann_json::nlohmann_json GTest::gtest)
target_compile_definitions(production_store_tests
                           PRIVATE KELBRI_CLI_EXE="$<TARGET_FILE:kelbri-cli>"
                                   KELBRI_VCHIP_EXE="$<TARGET_FILE:kelbri-vchip>")
add_dependencies(production_store_tests kelbri-cli kelbri-vchip)
add_test(NAME production_store_tests COMMAND production_store_tests)

# The store's secrets, files and hostile text as the command line meets them.
add_executable(store_security_tests ${CMAKE_CURRENT_LIST_DIR}/store_security_test.cpp)
target_include_directories(store_security_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
find_package(SQLite3 REQUIRED)
target_link_libraries(store_security_tests PRIVATE kelbri_store kelbri_test_pg kelbri_test_support
                                                   SQLite::SQLite3 kelbri_vchip
                                                   nlohmann_json::nlohmann_json GTest::gtest)
target_compile_definitions(store_security_tests
                           PRIVATE KELBRI_CLI_EXE="$<TARGET_FILE:kelbri-cli>"
                                   KELBRI_VCHIP_EXE="$<TARGET_FILE:kelbri-vchip>")
add_dependencies(store_security_tests kelbri-cli kelbri-vchip)
add_test(NAME store_security_tests COMMAND store_security_tests)
