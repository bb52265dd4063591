# kivrel_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [CONCURRENCY])
# One GoogleTest program; every test case becomes its own CTest test, and each
# runs under a fresh temporary machine root (tests/support/test_main.cpp).
# CONCURRENCY marks a suite of races and threads: its cases carry the label
# "concurrency", and the ThreadSanitizer build of scripts/test.sh runs them.
find_package(GTest REQUIRED)
include(GoogleTest)

function(kivrel_add_test)
    cmake_parse_arguments(T "CONCURRENCY" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE kivrel_test_support ${T_LIBS} GTest::gtest)
    if(T_CONCURRENCY)
        gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS concurrency)
        add_dependencies(kivrel_concurrency_suites ${T_NAME})
    else()
        gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
    endif()
endfunction()
