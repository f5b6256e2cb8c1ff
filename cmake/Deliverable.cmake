# Helpers for targets that keep their Windows file names.

# winlayer_library(<target> FILE <Name.dll> SOURCES ... [EXPORTS <version script>])
# A shared library built as the exact file name that callers bind at run time.
function(winlayer_library target)
    cmake_parse_arguments(ARG "" "FILE;EXPORTS" "SOURCES" ${ARGN})
    add_library(${target} SHARED ${ARG_SOURCES})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${ARG_FILE}" SUFFIX "")
    target_link_libraries(${target} PRIVATE winlayer)
    if(ARG_EXPORTS)
        target_link_options(${target} PRIVATE "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_EXPORTS}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_EXPORTS}")
    endif()
endfunction()

# winlayer_program(<target> FILE <Name.exe> SOURCES ...)
function(winlayer_program target)
    cmake_parse_arguments(ARG "" "FILE" "SOURCES" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${ARG_FILE}" SUFFIX "")
    target_link_libraries(${target} PRIVATE winlayer)
endfunction()

# winlayer_tests(<target> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest program; its cases are registered one by one so ctest runs them in parallel.
function(winlayer_tests target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} winlayer_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120
        ENVIRONMENT "WINLAYER_BIN=${WINLAYER_BIN_DIR};WINLAYER_TESTS_BIN=${CMAKE_BINARY_DIR}/tests-bin")
endfunction()
