# One library per folder: every .cpp of the folder goes in, so adding a unit needs no edit here.
function(velza_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT _srcs)
        set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Every test runs with TMPDIR set to a folder of the build's own, which Suite.LeavesNothingInTmp
# (tests/ci) finds empty once all tests are done: a test that leaves a file or folder behind fails
# the run there, whichever test it was, and nothing of other programs in /tmp disturbs the check.
set(VELZA_TEST_TMPDIR ${PROJECT_BINARY_DIR}/test-tmp)
set(VELZA_TEST_TMP_PROPS ENVIRONMENT "TMPDIR=${VELZA_TEST_TMPDIR}" FIXTURES_REQUIRED velza_tmp)

# The properties every test has; for tests added with add_test.
function(velza_test_properties)
    set_tests_properties(${ARGN} PROPERTIES ${VELZA_TEST_TMP_PROPS})
endfunction()

# One GoogleTest executable per test folder. Tests that need root or a lab network skip themselves
# with a message, so the same executable runs anywhere. Suites named *Inner are the halves of a
# test that run only inside the network namespace their outer test makes (it starts the same
# executable there with --gtest_filter); ctest does not list them, or every run would show them
# as skipped.
#
# TSAN is a gtest filter ("Suite.*:Other.Case") of the folder's concurrency tests: they get the
# ctest label "tsan", which scripts/tsan.sh runs under ThreadSanitizer. FIRST names, the same way,
# the tests that take longest (the wall time of the whole suite starts with them): they get a
# high COST, so that a fresh build whose ctest has no timings yet starts them first.
# ENVIRONMENT holds one VAR=value for the folder's tests. OWN_NETWORK puts each test process in a
# network namespace of its own (tests/support/own_network): for the folders whose tests cast on
# loopback, where the media servers of tests side by side would take each other's ports.
function(velza_test_folder name)
    cmake_parse_arguments(ARG "OWN_NETWORK" "TSAN;FIRST;ENVIRONMENT" "DEPS" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT _srcs)
        return()
    endif()
    if(ARG_OWN_NETWORK)
        list(APPEND _srcs $<TARGET_OBJECTS:velza_own_network>)
    endif()
    add_executable(${name} ${_srcs})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} velza_testsupport GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE VELZA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               VELZA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(_props TIMEOUT 600 ${VELZA_TEST_TMP_PROPS})
    if(ARG_ENVIRONMENT)
        # ENVIRONMENT is taken by TMPDIR; a second entry there would split into two properties.
        string(REPLACE "=" "=set:" _mod "${ARG_ENVIRONMENT}")
        list(APPEND _props ENVIRONMENT_MODIFICATION "${_mod}")
    endif()
    # The groups are disjoint: each later filter leaves out the tests of the earlier ones.
    set(_taken "*Inner.*")
    if(ARG_TSAN)
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             TEST_FILTER "${ARG_TSAN}-${_taken}"
                             PROPERTIES ${_props} LABELS tsan)
        string(APPEND _taken ":${ARG_TSAN}")
    endif()
    if(ARG_FIRST)
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             TEST_FILTER "${ARG_FIRST}-${_taken}"
                             PROPERTIES ${_props} COST 1000)
        string(APPEND _taken ":${ARG_FIRST}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "*-${_taken}" PROPERTIES ${_props})
endfunction()
