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

# One GoogleTest executable per test folder. Tests that need root or a lab network skip themselves
# with a message, so the same executable runs anywhere. Suites named *Inner are the halves of a
# test that run only inside the network namespace their outer test makes (it starts the same
# executable there with --gtest_filter); ctest does not list them, or every run would show them
# as skipped.
function(velza_test_folder name)
    cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "DEPS;ENVIRONMENT" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT _srcs)
        return()
    endif()
    add_executable(${name} ${_srcs})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} velza_testsupport GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE VELZA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               VELZA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(_props TIMEOUT 600)
    if(ARG_RESOURCE_LOCK)
        list(APPEND _props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(ARG_ENVIRONMENT)
        list(APPEND _props ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "-*Inner.*" PROPERTIES ${_props})
endfunction()
