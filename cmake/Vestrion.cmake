# Build conventions shared by every component folder.

option(VESTRION_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VESTRION_WERROR "Treat warnings in project code as errors" OFF)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # CCACHE_BASEDIR/NOHASHDIR let a fresh clone in another folder reuse the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Thin archives: a library lists its objects instead of copying them, which saves writing
# every object twice; only the linker reads them, from the build tree.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

set(VESTRION_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
    -Wno-missing-field-initializers
    # g++ 12 reports impossible overlaps in inlined std::string copies at -O2 (GCC bug 105329).
    -Wno-restrict)
if(VESTRION_WERROR)
  list(APPEND VESTRION_WARNINGS -Werror)
endif()
set(VESTRION_WARNINGS "$<$<COMPILE_LANGUAGE:CXX>:${VESTRION_WARNINGS}>")

if(VESTRION_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Debug info is the bulk of compile and link time; keep line tables only.
string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")

add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

option(VESTRION_STRICT "Fail configuration when a listed source file is missing" OFF)

# Libraries and tests compile their files in batches (unity builds): every file of a folder
# parses the same standard, Boost and GoogleTest headers, which is most of its compile
# time. A file whose file-local names or macros clash with another's of the same target is
# listed under SEPARATE instead of SOURCES and compiled on its own.
# VESTRION_UNITY=OFF compiles file by file, to show a missing include.
option(VESTRION_UNITY "Compile each library's and test's files in batches" ON)
set(VESTRION_UNITY_BATCH 8 CACHE STRING "Files per batch of a unity build")

# Most of what a batch parses is the standard library: every target reuses one precompiled
# header of it instead of parsing it again.
option(VESTRION_PCH "Share one precompiled header of the standard library among all targets" ON)
if(VESTRION_PCH)
  add_library(vestrion_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_precompile_headers(vestrion_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <functional> <map>
    <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <tuple>
    <unordered_map> <utility> <variant> <vector>)
  # The header is valid only where it is built with the same language options.
  target_compile_options(vestrion_pch PRIVATE ${VESTRION_WARNINGS})
endif()

function(_vestrion_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VESTRION_UNITY}
                        UNITY_BUILD_BATCH_SIZE ${VESTRION_UNITY_BATCH})
  if(VESTRION_PCH)
    target_precompile_headers(${target} REUSE_FROM vestrion_pch)
  endif()
  if(VESTRION_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes a batched file for a header and warns of a class with a base from its
    # anonymous namespace, which is sound in a source file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ARGN)
    _vestrion_existing_sources(separate ${ARGN})
    target_sources(${target} PRIVATE ${separate})
    set_source_files_properties(${separate} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# Work in progress in one folder must not stop the rest of the tree from configuring:
# outside strict mode, listed sources that do not exist yet are dropped with a warning.
function(_vestrion_existing_sources out)
  set(kept "")
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE "${src}" OR src MATCHES "^\\$<")
      list(APPEND kept "${src}")
    elseif(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${src}" OR VESTRION_STRICT)
      list(APPEND kept "${src}")
    else()
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: missing source ${src} skipped")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# vestrion_library(NAME SOURCES ... [SEPARATE ...] DEPS ... [PRIVATE_DEPS ...])
# One static library per component folder; its folder's parent is the include root,
# so code includes "pkg/base/error.h" style paths from the repository root.
function(vestrion_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;SEPARATE;DEPS;PRIVATE_DEPS" ${ARGN})
  _vestrion_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${VESTRION_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _vestrion_unity(${name} ${ARG_SEPARATE})
endfunction()

# vestrion_test(NAME SOURCES ... [SEPARATE ...] DEPS ... [LABELS label] [DEFINITIONS ...]
#               [DEPENDS targets...]): the GoogleTest files of a folder. They sit beside the code
# and are named for their folder, but build into one test program per part of the tree (or per
# label, for the tests that start servers), `vestrion_<group>_tests` in build/tests: a folder's
# own program would compile the same test set-up and link the same libraries once per folder.
# DEFINITIONS are the files' compile definitions (the same name means the same value throughout
# the program); DEPENDS are programs the tests run. vestrion_test_programs() makes the programs.
function(vestrion_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;SEPARATE;DEPS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  _vestrion_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  _vestrion_existing_sources(separate ${ARG_SEPARATE})
  if(NOT ARG_SOURCES AND NOT separate)
    return()
  endif()
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: one label per test")
  endif()
  if(ARG_LABELS)
    set(group ${ARG_LABELS})
  else()
    _vestrion_test_group(group)
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/$]")
  list(TRANSFORM separate PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/$]")
  set_property(GLOBAL APPEND PROPERTY VESTRION_TEST_GROUPS ${group})
  set_property(GLOBAL APPEND PROPERTY VESTRION_TEST_${group}_LABEL "${ARG_LABELS}")
  set_property(GLOBAL APPEND PROPERTY VESTRION_TEST_${group}_SOURCES ${ARG_SOURCES} ${separate})
  set_property(GLOBAL APPEND PROPERTY VESTRION_TEST_${group}_SEPARATE ${separate})
  set_property(GLOBAL APPEND PROPERTY VESTRION_TEST_${group}_DEPS ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VESTRION_TEST_${group}_DEFINITIONS ${ARG_DEFINITIONS})
  set_property(GLOBAL APPEND PROPERTY VESTRION_TEST_${group}_DEPENDS ${ARG_DEPENDS})
endfunction()

# The group of a folder's unlabelled tests: the part of the tree it lies in.
function(_vestrion_test_group out)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(dir MATCHES "^panel/internal/(api|services)/")
    set(group panel_${CMAKE_MATCH_1})
  elseif(dir MATCHES "^agent/groups/")
    set(group agent_groups)
  elseif(dir MATCHES "^([a-z]+)/")
    set(group ${CMAKE_MATCH_1})
  else()
    string(MAKE_C_IDENTIFIER "${dir}" group)
  endif()
  set(${out} ${group} PARENT_SCOPE)
endfunction()

# vestrion_test_programs(): one test program per group of vestrion_test() calls; called once,
# after every folder is added.
function(vestrion_test_programs)
  get_property(groups GLOBAL PROPERTY VESTRION_TEST_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    set(program vestrion_${group}_tests)
    foreach(what LABEL SOURCES SEPARATE DEPS DEFINITIONS DEPENDS)
      get_property(${what} GLOBAL PROPERTY VESTRION_TEST_${group}_${what})
    endforeach()
    list(REMOVE_DUPLICATES LABEL)
    list(REMOVE_DUPLICATES DEPS)
    list(REMOVE_DUPLICATES DEFINITIONS)
    _vestrion_check_definitions(${program} ${DEFINITIONS})
    add_executable(${program} ${SOURCES})
    target_compile_options(${program} PRIVATE ${VESTRION_WARNINGS})
    target_compile_definitions(${program} PRIVATE ${DEFINITIONS})
    target_link_libraries(${program} PRIVATE ${DEPS} vestrion_gtest_main)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    _vestrion_unity(${program})
    if(SEPARATE)
      set_source_files_properties(${SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    if(DEPENDS)
      add_dependencies(${program} ${DEPENDS})
    endif()
    vestrion_test_suites(${program} LABELS ${LABEL})
  endforeach()
endfunction()

# A name defined twice in one program must mean one thing.
function(_vestrion_check_definitions program)
  set(seen "")
  foreach(definition IN LISTS ARGN)
    string(REGEX REPLACE "=.*" "" name "${definition}")
    if(name IN_LIST seen)
      message(FATAL_ERROR "${program}: ${name} is defined with two values")
    endif()
    list(APPEND seen ${name})
  endforeach()
endfunction()

# Tests that start servers take longest; CTest starts the costliest first, so that on a machine
# with few cores they do not end up as the run's tail. A run's measured times, once CTest has
# them, take over from these.
set(VESTRION_LABEL_COSTS browser=1000 e2e=400 mailstack=400 webstack=200 clamd=100)

function(_vestrion_label_cost out)
  set(cost 0)
  foreach(label IN LISTS ARGN)
    foreach(pair IN LISTS VESTRION_LABEL_COSTS)
      string(REPLACE "=" ";" pair "${pair}")
      list(GET pair 0 known)
      list(GET pair 1 known_cost)
      if(label STREQUAL known AND known_cost GREATER cost)
        set(cost ${known_cost})
      endif()
    endforeach()
  endforeach()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()

# vestrion_test_suites(TARGET [LABELS ...] [COST n]): registers the GoogleTest program TARGET
# as one CTest test per suite, listed when CTest runs (the program must be built by then).
# Every test of a run that skipped all of its tests exits 77 (vestrion_gtest_main): skipped.
function(vestrion_test_suites target)
  cmake_parse_arguments(ARG "" "COST" "LABELS" ${ARGN})
  if(NOT ARG_COST)
    _vestrion_label_cost(ARG_COST ${ARG_LABELS})
  endif()
  set(props WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} SKIP_RETURN_CODE 77 COST ${ARG_COST})
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${target}: one label per test program")
  elseif(ARG_LABELS)
    list(APPEND props LABELS ${ARG_LABELS})
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(_vt_binary [==[$<TARGET_FILE:${target}>]==])
set(_vt_target [==[${target}]==])
set(_vt_list [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(_vt_props [==[${props}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# vestrion_program(NAME SOURCES ... DEPS ...)
function(vestrion_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VESTRION_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# vestrion_add_subdirs(DIR): adds every direct or nested folder of DIR that holds a
# CMakeLists.txt, in name order, so new component folders need no edit elsewhere.
function(vestrion_add_subdirs dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(d ${f} DIRECTORY)
    # web/node_modules and similar trees never hold components.
    if(d MATCHES "/node_modules/")
      continue()
    endif()
    add_subdirectory(${d})
  endforeach()
endfunction()

# vestrion_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program, built when the
# library is installed, by the target `benchmarks` (`cmake --build build --target benchmarks`)
# and not by the default build; never run by the tests.
function(vestrion_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  add_dependencies(benchmarks ${name})
  target_compile_options(${name} PRIVATE ${VESTRION_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
endfunction()

# vestrion_embed(TARGET FUNCTION fn NAMESPACE ns DIR dir [PREFIX p] [DEPENDS targets...])
# Builds every file under DIR into TARGET; `std::span<const vestrion::embed::File> ns::fn()`
# lists them as "<PREFIX><relative path>". Files are found when CMake configures; a tree
# produced during the build (the web UI) names its producing target in DEPENDS.
function(vestrion_embed target)
  cmake_parse_arguments(ARG "" "FUNCTION;NAMESPACE;DIR;PREFIX" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_DIR}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_FUNCTION})
  add_custom_command(
    OUTPUT ${out}.S ${out}.cpp
    COMMAND vestrion-embedgen ${ARG_FUNCTION} ${ARG_NAMESPACE} ${ARG_DIR} "${ARG_PREFIX}" ${out}.S ${out}.cpp
    DEPENDS vestrion-embedgen ${files} ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  set_source_files_properties(${out}.S PROPERTIES LANGUAGE ASM)
  target_sources(${target} PRIVATE ${out}.S ${out}.cpp)
  target_link_libraries(${target} PRIVATE vestrion_embed)
endfunction()
