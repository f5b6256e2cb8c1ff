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

# The precompiled GoogleTest header that every winlayer_tests() program reuses, so the header is
# parsed once per tree. Its host is a program like the tests, so it is compiled with the same
# code-model flags (-fPIE); it defines no test and is not registered with ctest.
add_executable(winlayer_gtest_pch ${CMAKE_SOURCE_DIR}/tests/support/gtest_pch/host.cpp)
target_link_libraries(winlayer_gtest_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
target_precompile_headers(winlayer_gtest_pch PRIVATE <gtest/gtest.h>)
# The test programs' own code is compiled without optimisation in every tree: it mostly calls
# the product and waits, and the optimiser took about half of its compile time (a unity batch of
# tests: 42 s at -O1, 22 s at -O0 under GCC; 85 s and 16 s under clang with AddressSanitizer).
# The product code the tests drive keeps the tree's flags. The header's host takes the same.
set(WINLAYER_TEST_CODE_OPTIONS -O0 -Werror=invalid-pch)
if(WINLAYER_SANITIZE)
    # In the sanitizer tree the test programs' own code keeps AddressSanitizer: its own accesses
    # are checked, and so are the product's inline functions and templates that it instantiates,
    # which the linker may pick for the product objects of the same program. It leaves out the
    # undefined-behaviour checks (half again as slow to compile); the product code keeps both,
    # and the programs link both runtimes.
    list(APPEND WINLAYER_TEST_CODE_OPTIONS -fno-sanitize=undefined)
    if(WINLAYER_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # Nor does it record coverage: no fuzz program runs it.
        list(APPEND WINLAYER_TEST_CODE_OPTIONS -fno-sanitize=fuzzer-no-link)
    endif()
endif()
target_compile_options(winlayer_gtest_pch PRIVATE ${WINLAYER_TEST_CODE_OPTIONS})
# Test code is compiled with the compiler's default code model (position-independent
# executables), not -fPIC/-fPIE, so that test programs and the object libraries of test groups
# read one precompiled header: a header made with other flags is refused (-Werror=invalid-pch).
set_target_properties(winlayer_gtest_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin
                                                    POSITION_INDEPENDENT_CODE OFF)

# Compile settings of test code: the shared precompiled header, WINLAYER_TEST_CODE_OPTIONS, and
# in a unity build batches of WINLAYER_TEST_UNITY_BATCH sources in a test program of its own.
function(_winlayer_test_code target)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    if(WINLAYER_UNITY)
        set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${WINLAYER_TEST_UNITY_BATCH})
    endif()
    target_precompile_headers(${target} REUSE_FROM winlayer_gtest_pch)
    target_compile_options(${target} PRIVATE ${WINLAYER_TEST_CODE_OPTIONS})
    # GCC 12 loses the system-header exemption for code it reads from a precompiled header and
    # then reports libstdc++'s own inlined string copies as out of bounds; these three stay on
    # for all other code.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                                  -Wno-stringop-overread)
    endif()
endfunction()

# winlayer_test_paths(<target> <NAME> <absolute path> [<NAME> <path>] ...)
# Gives the target's code each NAME as a path of the build or source tree that the program finds
# at run time (testsupport::tree_path, tests/support/tree_path.h), not as an absolute text: the
# compile lines then hold no folder of this checkout, and a compiler cache filled by one clone
# serves another in a different folder. Code that uses a NAME includes "support/tree_path.h".
function(winlayer_test_paths target)
    set(args ${ARGN})
    while(args)
        list(POP_FRONT args name path)
        if(path MATCHES "^${CMAKE_BINARY_DIR}(/|$)")
            file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${path})
            set(tagged "b:${rel}")
        elseif(path MATCHES "^${CMAKE_SOURCE_DIR}(/|$)")
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
            set(tagged "s:${rel}")
        else()
            message(FATAL_ERROR "winlayer_test_paths: ${path} is in neither tree")
        endif()
        target_compile_definitions(${target} PRIVATE "${name}=testsupport::tree_path(\"${tagged}\")")
    endwhile()
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endfunction()

function(_winlayer_register_tests program labels)
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${labels}" TIMEOUT 120
        ENVIRONMENT "WINLAYER_BIN=${WINLAYER_BIN_DIR};WINLAYER_TESTS_BIN=${CMAKE_BINARY_DIR}/tests-bin")
endfunction()

# winlayer_tests(<target> SOURCES ... [LIBS ...] [LABELS ...] [GROUP <program>])
# GoogleTest code whose cases are registered one by one (Suite.Case) so ctest runs them in
# parallel. Without GROUP, <target> is a test program of its own. With GROUP, <target> is an
# object library and its objects join the test program <program>, which every member of the
# group shares: one link and one test discovery per group instead of per file, which is most
# of what a test program costs to build. <target> takes target_* commands as a program would
# (its link libraries and dependencies pass to the group's program). Members of one group share
# the labels of the first member and must not define the same suite and case twice.
set_property(GLOBAL PROPERTY WINLAYER_TEST_GROUPS "")
function(winlayer_tests target)
    cmake_parse_arguments(ARG "" "GROUP" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(ARG_GROUP)
        add_library(${target} OBJECT ${ARG_SOURCES})
        _winlayer_test_code(${target})
        target_link_libraries(${target} PRIVATE ${ARG_LIBS} winlayer_testsupport GTest::gtest
                                                Threads::Threads)
        get_property(groups GLOBAL PROPERTY WINLAYER_TEST_GROUPS)
        if(NOT ARG_GROUP IN_LIST groups)
            set_property(GLOBAL APPEND PROPERTY WINLAYER_TEST_GROUPS ${ARG_GROUP})
            set_property(GLOBAL PROPERTY WINLAYER_TEST_GROUP_${ARG_GROUP}_LABELS "${ARG_LABELS}")
            # The program is made once every folder has added its members.
            # (a deferred call reads its arguments when it runs: the name is written in now).
            cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
                           CALL _winlayer_make_test_group [[${ARG_GROUP}]])")
        endif()
        set_property(GLOBAL APPEND PROPERTY WINLAYER_TEST_GROUP_${ARG_GROUP}_MEMBERS ${target})
        return()
    endif()
    add_executable(${target} ${ARG_SOURCES})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} winlayer_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
    _winlayer_test_code(${target})
    _winlayer_register_tests(${target} "${ARG_LABELS}")
endfunction()

# In a unity build the members of a test group are compiled in batches: members that see the
# same definitions from their libraries (the common library's variant) and have the same
# options share one object library of up to WINLAYER_TEST_UNITY_BATCH sources, compiled as one
# translation unit, so the headers they share are parsed and their inline functions compiled
# once per batch rather than once per file. A batch takes the union of its members' include
# folders, definitions and link libraries; a member whose definition names a macro that the
# batch defines otherwise starts a new batch. Test files whose file-local names clash with a
# neighbour's are listed with the product's (cmake/UnityApart.cmake) and are compiled alone
# inside their batch.
set(WINLAYER_TEST_UNITY_BATCH 16 CACHE STRING "Test sources per unity batch of a test group")

# Sets <out_var> to the definitions and options that the libraries in <libs> pass on to their
# users, through every library they pass on in turn.
function(_winlayer_passed_definitions libs out_var)
    set(seen)
    set(defs)
    set(queue ${libs})
    while(queue)
        list(POP_FRONT queue lib)
        if(lib IN_LIST seen OR NOT TARGET ${lib})
            continue()
        endif()
        list(APPEND seen ${lib})
        foreach(prop INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
            get_target_property(d ${lib} ${prop})
            if(d)
                list(APPEND defs ${d})
            endif()
        endforeach()
        get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
        if(next)
            list(FILTER next EXCLUDE REGEX "^\\$<LINK_ONLY:")
            list(APPEND queue ${next})
        endif()
    endwhile()
    list(REMOVE_DUPLICATES defs)
    list(SORT defs)
    set(${out_var} "${defs}" PARENT_SCOPE)
endfunction()

# Makes one batch of a test group from the members in <chunk> (a single member stays itself)
# and appends the target to <out> (macro: works in the caller's variables).
macro(_winlayer_flush_test_batch)
    list(LENGTH chunk members_in_chunk)
    if(members_in_chunk EQUAL 1)
        list(APPEND out ${chunk})
    elseif(members_in_chunk GREATER 1)
        list(GET chunk 0 first)
        set(batch ${group}_unity_${n})
        math(EXPR n "${n} + 1")
        # The batch's translation unit names its sources by paths relative to itself, so that
        # its text is the same in every checkout and a compiler cache filled by one clone serves
        # another (CMake's own unity sources name them by absolute paths). The sources kept
        # apart are compiled alone beside it.
        set(unity_file ${CMAKE_BINARY_DIR}/test_batches/${batch}.cxx)
        set(text "// Generated: the unity batch ${batch} of the test program ${group}.\n")
        set(alone)
        foreach(src ${chunk_sources})
            if(src IN_LIST test_apart)
                list(APPEND alone ${src})
            else()
                file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR}/test_batches ${src})
                string(APPEND text "#include \"${rel}\"\n")
            endif()
        endforeach()
        file(CONFIGURE OUTPUT ${unity_file} CONTENT "${text}" @ONLY)
        add_library(${batch} OBJECT ${unity_file} ${alone})
        get_target_property(options ${first} COMPILE_OPTIONS)
        set_target_properties(${batch} PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF
                              COMPILE_OPTIONS "${options}")
        target_precompile_headers(${batch} REUSE_FROM winlayer_gtest_pch)
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            # GCC takes a batch's sources for headers and reports every test whose fixture sits
            # in an unnamed namespace, as it would for a header included by several files.
            target_compile_options(${batch} PRIVATE -Wno-subobject-linkage)
        endif()
        foreach(c ${chunk})
            set_target_properties(${c} PROPERTIES EXCLUDE_FROM_ALL ON)
            foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS LINK_LIBRARIES)
                get_target_property(value ${c} ${prop})
                if(value)
                    set_property(TARGET ${batch} APPEND PROPERTY ${prop} "${value}")
                endif()
            endforeach()
            get_target_property(deps ${c} MANUALLY_ADDED_DEPENDENCIES)
            if(deps)
                add_dependencies(${batch} ${deps})
            endif()
        endforeach()
        foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS LINK_LIBRARIES)
            get_target_property(value ${batch} ${prop})
            if(value)
                list(REMOVE_DUPLICATES value)
                set_property(TARGET ${batch} PROPERTY ${prop} "${value}")
            endif()
        endforeach()
        list(APPEND out ${batch})
    endif()
    set(chunk)
    set(chunk_sources)
    set(chunk_macros)
endmacro()

function(_winlayer_batch_test_members group members out_var)
    list(TRANSFORM WINLAYER_UNITY_APART PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE test_apart)
    set(keys)
    foreach(m ${members})
        get_target_property(libs ${m} LINK_LIBRARIES)
        _winlayer_passed_definitions("${libs}" passed)
        get_target_property(options ${m} COMPILE_OPTIONS)
        string(MD5 key "${passed}|${options}")
        if(NOT key IN_LIST keys)
            list(APPEND keys ${key})
        endif()
        list(APPEND bucket_${key} ${m})
    endforeach()
    set(out)
    set(n 0)
    foreach(key ${keys})
        set(chunk)
        set(chunk_sources)
        set(chunk_macros) # NAME=value of every definition in the batch
        foreach(m ${bucket_${key}})
            get_target_property(defs ${m} COMPILE_DEFINITIONS)
            if(NOT defs)
                set(defs)
            endif()
            set(clash OFF)
            foreach(d ${defs})
                string(REGEX REPLACE "=.*" "" name "${d}")
                foreach(other ${chunk_macros})
                    string(REGEX REPLACE "=.*" "" other_name "${other}")
                    if(other_name STREQUAL name AND NOT other STREQUAL d)
                        set(clash ON)
                    endif()
                endforeach()
            endforeach()
            if(clash)
                _winlayer_flush_test_batch()
            endif()
            get_target_property(sources ${m} SOURCES)
            get_target_property(dir ${m} SOURCE_DIR)
            list(TRANSFORM sources PREPEND ${dir}/ REGEX "^[^/]")
            list(APPEND chunk ${m})
            list(APPEND chunk_sources ${sources})
            list(APPEND chunk_macros ${defs})
            list(LENGTH chunk_sources count)
            if(count GREATER_EQUAL WINLAYER_TEST_UNITY_BATCH)
                _winlayer_flush_test_batch()
            endif()
        endforeach()
        _winlayer_flush_test_batch()
    endforeach()
    set(${out_var} ${out} PARENT_SCOPE)
endfunction()

function(_winlayer_make_test_group group)
    get_property(members GLOBAL PROPERTY WINLAYER_TEST_GROUP_${group}_MEMBERS)
    get_property(labels GLOBAL PROPERTY WINLAYER_TEST_GROUP_${group}_LABELS)
    if(WINLAYER_UNITY)
        _winlayer_batch_test_members(${group} "${members}" compiled)
    else()
        set(compiled ${members})
    endif()
    set(objects)
    foreach(m ${compiled})
        list(APPEND objects $<TARGET_OBJECTS:${m}>)
    endforeach()
    add_executable(${group} ${objects})
    set_target_properties(${group} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin
                                              LINKER_LANGUAGE CXX POSITION_INDEPENDENT_CODE OFF)
    target_link_libraries(${group} PRIVATE GTest::gtest_main)
    foreach(m ${members})
        get_target_property(libs ${m} LINK_LIBRARIES)
        if(libs)
            target_link_libraries(${group} PRIVATE ${libs})
        endif()
        get_target_property(deps ${m} MANUALLY_ADDED_DEPENDENCIES)
        if(deps)
            add_dependencies(${group} ${deps})
        endif()
    endforeach()
    foreach(m ${compiled})
        add_dependencies(${group} ${m})
    endforeach()
    _winlayer_register_tests(${group} "${labels}")
endfunction()

# winlayer_fuzz(<name> SOURCES ... [LIBS ...] [INCLUDES ...] CORPUS <folder> [DEPENDS ...])
# A fuzz target: the sources define LLVMFuzzerTestOneInput. Every tree builds <name>_replay,
# which feeds each file of the corpus (seeds and kept crash reproducers) to the target once,
# registered with ctest as <name>_replay (label fuzz-replay). A tree configured with
# -DWINLAYER_LIBFUZZER=ON under clang also builds the libFuzzer program <name>; such a tree is a
# sanitizer tree whose product code also records coverage (-fsanitize=fuzzer-no-link), so the
# fuzzer sees edges.
# tools/test.sh runs every program listed in tests-bin/fuzzers.txt for a bounded time.
set_property(GLOBAL PROPERTY WINLAYER_FUZZERS "")
# The replay programs' main, compiled once per tree.
add_library(winlayer_fuzz_replay_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/fuzz/fuzz_replay_main.cpp)
function(winlayer_fuzz name)
    cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;INCLUDES;DEPENDS" ${ARGN})
    # The target's sources are compiled once; the replay and the libFuzzer program link them.
    add_library(${name}_objects OBJECT ${ARG_SOURCES})
    target_link_libraries(${name}_objects PRIVATE ${ARG_LIBS} winlayer Threads::Threads)
    target_include_directories(${name}_objects PRIVATE ${ARG_INCLUDES})
    set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    if(ARG_DEPENDS)
        add_dependencies(${name}_objects ${ARG_DEPENDS})
    endif()
    set(variants ${name}_replay)
    if(WINLAYER_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        list(APPEND variants ${name})
    endif()
    foreach(t ${variants})
        add_executable(${t} $<TARGET_OBJECTS:${name}_objects>)
        if(t STREQUAL name)
            target_link_options(${t} PRIVATE -fsanitize=fuzzer)
            set_property(GLOBAL APPEND PROPERTY WINLAYER_FUZZERS "${name}|${ARG_CORPUS}")
        else()
            target_link_libraries(${t} PRIVATE winlayer_fuzz_replay_main)
        endif()
        target_link_libraries(${t} PRIVATE ${ARG_LIBS} winlayer Threads::Threads)
        set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin
                                              LINKER_LANGUAGE CXX POSITION_INDEPENDENT_CODE OFF)
        if(ARG_DEPENDS)
            add_dependencies(${t} ${ARG_DEPENDS})
        endif()
    endforeach()
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS fuzz-replay TIMEOUT 300
        ENVIRONMENT "WINLAYER_BIN=${WINLAYER_BIN_DIR};WINLAYER_TESTS_BIN=${CMAKE_BINARY_DIR}/tests-bin")
endfunction()

# Writes tests-bin/fuzzers.txt: one "<program>|<corpus folder>" line per libFuzzer program.
function(winlayer_write_fuzzer_list)
    get_property(list GLOBAL PROPERTY WINLAYER_FUZZERS)
    string(REPLACE ";" "\n" text "${list}")
    file(WRITE ${CMAKE_BINARY_DIR}/tests-bin/fuzzers.txt "${text}\n")
endfunction()

# ---- Resources carried in the ELF files ----
# A resource script is preprocessed by the host C preprocessor (cpp -P -x c), compiled by
# llvm-rc (its input after "--", so that a path such as /c... is not read as an option) into a .res
# file, and a generated assembler file includes that .res byte for byte
# in the non-allocated section .wlrsrc, which survives strip and costs no memory at run time.
# The script sees WL_VERSION_MAJOR/MINOR/PATCH/BUILD, WL_VERSION_STRING and WL_FILE_NAME, so
# its VERSIONINFO block takes the build's version:
#   FILEVERSION WL_VERSION_MAJOR, WL_VERSION_MINOR, WL_VERSION_PATCH, WL_VERSION_BUILD
#   VALUE "FileVersion", WL_VERSION_STRING
enable_language(ASM)
find_program(WINLAYER_LLVM_RC NAMES llvm-rc-14 llvm-rc REQUIRED)
find_program(WINLAYER_HOST_CPP NAMES cpp REQUIRED)
set(WINLAYER_VERSION_MAJOR 1 CACHE STRING "Version of the deliverables' version blocks")
set(WINLAYER_VERSION_MINOR 0 CACHE STRING "")
set(WINLAYER_VERSION_PATCH 0 CACHE STRING "")
set(WINLAYER_VERSION_BUILD 0 CACHE STRING "")

# Compiles <rc> (relative to the current source folder) into <out_var>: the assembler file
# that carries the .res. `file_name` is the deliverable's file name for WL_FILE_NAME.
function(winlayer_compile_resources target rc file_name out_var)
    get_filename_component(rc_path ${rc} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(rc_dir ${rc_path} DIRECTORY)
    get_filename_component(rc_name ${rc_path} NAME_WE)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.res.d)
    set(pre ${dir}/${rc_name}.rc.i)
    set(res ${dir}/${rc_name}.res)
    set(asm ${dir}/${rc_name}.res.S)
    set(v "${WINLAYER_VERSION_MAJOR}.${WINLAYER_VERSION_MINOR}.${WINLAYER_VERSION_PATCH}.${WINLAYER_VERSION_BUILD}")
    add_custom_command(OUTPUT ${res}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${WINLAYER_HOST_CPP} -P -x c -I${rc_dir} -MD -MF ${pre}.dep -MT ${res}
                -DRC_INVOKED=1
                -DWL_VERSION_MAJOR=${WINLAYER_VERSION_MAJOR} -DWL_VERSION_MINOR=${WINLAYER_VERSION_MINOR}
                -DWL_VERSION_PATCH=${WINLAYER_VERSION_PATCH} -DWL_VERSION_BUILD=${WINLAYER_VERSION_BUILD}
                "-DWL_VERSION_STRING=\"${v}\"" "-DWL_FILE_NAME=\"${file_name}\""
                ${rc_path} -o ${pre}
        COMMAND ${WINLAYER_LLVM_RC} /no-preprocess /I ${rc_dir} /fo ${res} -- ${pre}
        DEPENDS ${rc_path}
        DEPFILE ${pre}.dep
        WORKING_DIRECTORY ${rc_dir}
        COMMENT "Compiling resources ${rc_name}.rc"
        VERBATIM)
    file(WRITE ${asm}.in
        "    .section .wlrsrc,\"\",@progbits\n"
        "    .incbin \"${res}\"\n"
        "    .section .note.GNU-stack,\"\",@progbits\n")
    file(COPY_FILE ${asm}.in ${asm} ONLY_IF_DIFFERENT)
    set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${res})
    set(${out_var} ${asm} PARENT_SCOPE)
endfunction()

# winlayer_resources(<target> <Name>.rc): the target's ELF file carries the script's resources.
function(winlayer_resources target rc)
    get_target_property(file_name ${target} OUTPUT_NAME)
    if(NOT file_name)
        set(file_name ${target})
    endif()
    winlayer_compile_resources(${target} ${rc} ${file_name} asm)
    target_sources(${target} PRIVATE ${asm})
endfunction()

# winlayer_resource_library(<target> FILE <Name>.dll RC <Name>.rc): a resource-only library,
# an ELF shared object with no code that holds the section alone. LoadLibrary gives a module
# without DllMain or exports; the resource functions read it as any other module.
function(winlayer_resource_library target)
    cmake_parse_arguments(ARG "" "FILE;RC" "" ${ARGN})
    winlayer_compile_resources(${target} ${ARG_RC} ${ARG_FILE} asm)
    add_library(${target} SHARED ${asm})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${ARG_FILE}" SUFFIX ""
        LINKER_LANGUAGE C)
    target_link_options(${target} PRIVATE -nostdlib -Wl,-z,noexecstack)
endfunction()
