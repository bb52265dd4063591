# kivrel_add_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program; every test case becomes its own CTest test, and each
# runs under a fresh temporary machine root (tests/support/test_main.cpp).
find_package(GTest REQUIRED)
include(GoogleTest)

function(kivrel_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE kivrel_test_support ${T_LIBS} GTest::gtest)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
endfunction()
