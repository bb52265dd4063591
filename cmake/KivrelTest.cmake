# kivrel_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [CONCURRENCY])
# One GoogleTest program; every test case becomes its own CTest test, and each
# runs under a fresh temporary machine root (tests/support/test_main.cpp).
# CONCURRENCY marks a suite of races and threads: its cases carry the label
# "concurrency", and the ThreadSanitizer build of scripts/test.sh runs them.
find_package(GTest REQUIRED)
include(GoogleTest)

# The suites' own sources (those under tests/) are compiled with -Og: they are
# test bodies and tables of assertions, and optimising them at -O2 under the
# sanitizers took about 60 % of each one's compile time and most of the test
# build's. The code under test, the test support libraries and any source of
# the deliverables or tools compiled into a suite keep the build's flags, and
# the sanitizers check the test bodies as before. The fuzz configuration keeps
# its flags (its fuzzers share sources with the replay suites).
function(kivrel_add_test)
    cmake_parse_arguments(T "CONCURRENCY" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    foreach(source IN LISTS T_SOURCES)
        get_filename_component(path ${source} ABSOLUTE)
        get_property(options SOURCE ${source} PROPERTY COMPILE_OPTIONS)
        if(NOT KIVREL_FUZZ AND path MATCHES "^${PROJECT_SOURCE_DIR}/tests/" AND NOT "-Og" IN_LIST options)
            set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -Og)
        endif()
    endforeach()
    target_link_libraries(${T_NAME} PRIVATE kivrel_test_support ${T_LIBS} GTest::gtest)
    if(T_CONCURRENCY)
        gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS concurrency)
        add_dependencies(kivrel_concurrency_suites ${T_NAME})
    else()
        gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# kivrel_add_training_check(<name> <script> <timeout> [args...])
# A check of a training tool in Python (<script>, a path below the source
# tree: tests/decision/training/ for the match decision's tools,
# tools/train/liveness/ for the liveness tool's), run by /usr/bin/python3:
# Debian's numpy and torch are installed for that interpreter only. A check
# exits 77, which CTest reads as skipped, where that python lacks what the
# check needs.
function(kivrel_add_training_check name script timeout)
    if(EXISTS /usr/bin/python3)
        add_test(NAME ${name} COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/${script} ${ARGN})
        set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${timeout})
    endif()
endfunction()

# kivrel_add_fuzz_target(NAME <name> SUITE <TestSuiteName> SEEDS <folder> MAX_LEN <bytes>
#                        SOURCES <files...> LIBS <targets...>)
# A libFuzzer target whose sources define LLVMFuzzerTestOneInput. Every test
# build replays its seed corpus (<folder>/corpus) and its kept crash seeds
# (<folder>/crashes) through it as the test program <name>_replay_tests; with
# KIVREL_FUZZ the fuzzer <name>_fuzzer is built too, and listed with its seeds
# and longest input in fuzz_targets.txt of the build folder (scripts/fuzz.sh).
function(kivrel_add_fuzz_target)
    cmake_parse_arguments(F "" "NAME;SUITE;SEEDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
    kivrel_add_test(NAME ${F_NAME}_replay_tests
        SOURCES ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_test.cpp ${F_SOURCES}
        LIBS ${F_LIBS})
    target_compile_definitions(${F_NAME}_replay_tests PRIVATE
        FUZZ_REPLAY_SUITE=${F_SUITE} FUZZ_SEED_CORPUS="${F_SEEDS}/corpus" FUZZ_CRASH_SEEDS="${F_SEEDS}/crashes")
    if(KIVREL_FUZZ)
        add_executable(${F_NAME}_fuzzer ${F_SOURCES})
        target_link_libraries(${F_NAME}_fuzzer PRIVATE ${F_LIBS})
        target_include_directories(${F_NAME}_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/tests)
        target_link_options(${F_NAME}_fuzzer PRIVATE -fsanitize=fuzzer)
        file(RELATIVE_PATH seeds ${PROJECT_SOURCE_DIR} ${F_SEEDS})
        set_property(GLOBAL APPEND PROPERTY KIVREL_FUZZ_TARGETS "${F_NAME}_fuzzer ${seeds} ${F_MAX_LEN}")
    endif()
endfunction()

# Writes fuzz_targets.txt: one line per fuzzer, "<program> <seed folder> <max_len>".
function(kivrel_write_fuzz_target_list)
    get_property(targets GLOBAL PROPERTY KIVREL_FUZZ_TARGETS)
    list(JOIN targets "\n" lines)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${lines}\n")
endfunction()
