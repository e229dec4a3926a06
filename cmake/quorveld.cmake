# Shared compiler settings, dependencies and helper functions for every target.

set(QV_WARNINGS -Wall -Wextra -Wno-mismatched-new-delete)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()
add_compile_options(${QV_WARNINGS})
# Source locations (__FILE__, std::source_location) are named from the source tree's root,
# "src/command/auth/login.cpp", in error reports and log lines alike, whatever the build
# type and wherever the tree lies. The compiler is given the sources by absolute path, or,
# through ccache with base_dir, relative to the build directory: both prefixes are mapped,
# the relative one for each of the tree's folders of code. The telemetry client's headers,
# included through a link in the build tree, are mapped back to their folder; later maps
# win over earlier ones. (ccache takes "a//" and "a/" in a map for the same: a change of a
# map must change more than that, or old objects come back from the cache.)
file(RELATIVE_PATH qv_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" qv_source_from_build "${qv_source_from_build}")
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(qv_source_from_build)
  foreach(qv_folder src tests fuzz bench korrin-uvq-client korrin-srv)
    add_compile_options(-fmacro-prefix-map=${qv_source_from_build}/${qv_folder}/=${qv_folder}/)
  endforeach()
endif()
foreach(qv_linked korrin-uvq-client:korrin_uvq_client korrin-srv:korrin_srv)
  string(REPLACE ":" ";" qv_linked ${qv_linked})
  list(GET qv_linked 0 qv_folder)
  list(GET qv_linked 1 qv_prefix)
  file(RELATIVE_PATH qv_include_from_build ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/${qv_folder}/include/${qv_prefix})
  add_compile_options(-fmacro-prefix-map=${CMAKE_BINARY_DIR}/${qv_folder}/include/${qv_prefix}=${qv_folder}/src
                      -fmacro-prefix-map=${qv_include_from_build}=${qv_folder}/src)
endforeach()

# Every unit is built for threads: some dependencies (RE2's pkg-config flags) add -pthread,
# and a precompiled header is only used by units with the same definitions (_REENTRANT).
add_compile_options(-pthread)

if(QV_FUZZ)
  # Every library gets the coverage instrumentation libFuzzer steers by; only the fuzz
  # programs link the fuzzer's own main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "QV_FUZZ needs clang 16 or newer (CMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QV_TSAN)
  # Built by clang: a coroutine that resumes on another thread keeps a thread_local's first
  # address under clang, where g++ happens to look it up again, so such a race shows here.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "QV_TSAN needs clang 16 or newer (CMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
  # The suppressions name the known false positives; function names only match in a
  # symbolized report, and the runtime looks for an llvm-symbolizer of its own version.
  string(REGEX MATCH "^[0-9]+" qv_clang_major ${CMAKE_CXX_COMPILER_VERSION})
  find_program(QV_LLVM_SYMBOLIZER NAMES llvm-symbolizer-${qv_clang_major} llvm-symbolizer REQUIRED)
  set(QV_TEST_ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:external_symbolizer_path=${QV_LLVM_SYMBOLIZER}:second_deadlock_stack=1")
elseif(QV_SANITIZE)
  # Three of the undefined-behaviour checks are left out, for their cost in compile time
  # (a check at every memory access: a third of a sanitized unit's CPU at -O0) and because
  # they add little here: AddressSanitizer already stops at a null dereference, x86-64
  # and arm64 load misaligned scalars (and binary input is read bytewise), and the object
  # size check finds nothing without optimisation (only the optimiser knows the sizes).
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment,object-size
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The runtimes are linked in statically: each shared runtime carries its own copy of the
  # sanitizer's common data (6 MB of zeroes in each), which the leak check at every exit
  # reads through page by page; one copy in the program costs a fifth fewer page faults
  # per process, and the tests start thousands.
  add_link_options(-fsanitize=address,undefined -static-libasan -static-libubsan)
  # The tests start these programs hundreds of times (a process per unit test, the
  # program at each step of a whole-program test), and a sanitized program's data is
  # full of pointers: a position-independent start relocates half a million of them in
  # the larger programs, a quarter of the start's CPU. Programs of a sanitized tree are
  # only tested, never installed, so they are linked at a fixed address.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
  # The tests' own code (tests/, the fuzz replay harness, benchmarks) keeps
  # AddressSanitizer but not UndefinedBehaviorSanitizer, whose checks are most of a
  # sanitized unit's compile time; the libraries they test keep both, and every program
  # links both runtimes.
  set(QV_TEST_CODE_OPTIONS -fno-sanitize=undefined)
endif()

if(QV_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
  # Set to a name of its own before each file of a unit: keeps the files' log targets
  # (tracing/log.hpp) apart.
  set(CMAKE_UNITY_BUILD_UNIQUE_ID QV_UNIT_ID)
  # The warning is for a header's class that uses a type local to one unit; in a unity
  # unit every file counts as a header, and g++ 12 gives it for each coroutine frame that
  # holds a local type. (clang has no such warning.)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# Thin archives: a static library names its objects instead of holding a copy of them.
# Every program is linked in the tree that built its libraries, and a clean build then
# writes each object once rather than twice (tens of MB per library in the sanitized trees).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# lld links a sanitized test program in about a third of the CPU time of the default
# linker (the programs carry hundreds of MB of debug information).
# Where lld 16 is installed, it is the lld g++ runs (g++ takes the first `ld.lld` on its -B
# path): unlike Debian 12's default lld 14, it can pack the program's relative relocations
# (qv_program_layout).
include(CheckLinkerFlag)
find_program(QV_LLD_16 ld.lld-16)
mark_as_advanced(QV_LLD_16)
if(QV_LLD_16)
  set(linker_dir ${CMAKE_BINARY_DIR}/linker)
  file(MAKE_DIRECTORY ${linker_dir})
  file(CREATE_LINK ${QV_LLD_16} ${linker_dir}/ld.lld SYMBOLIC)
  add_link_options(-B${linker_dir}/)
  set(CMAKE_REQUIRED_LINK_OPTIONS -B${linker_dir}/)
endif()
check_linker_flag(CXX -fuse-ld=lld QV_HAVE_LLD)
if(QV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${CMAKE_REQUIRED_LINK_OPTIONS} -fuse-ld=lld)
  # lld 14 only warns that it does not know the option.
  check_linker_flag(CXX LINKER:--fatal-warnings,-z,pack-relative-relocs QV_HAVE_RELR)
endif()
unset(CMAKE_REQUIRED_LINK_OPTIONS)

# Optimised builds put every function and object in a section of its own, so that the
# programs' links (qv_program_layout) can drop what nothing uses and place the functions a
# run needs together. Sanitized and fuzz builds keep one section per unit: they are only
# tested, never run as the daemon, and the extra sections cost link time.
if(NOT QV_SANITIZE AND NOT QV_FUZZ AND NOT QV_TSAN)
  set(QV_OPTIMISED $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${QV_OPTIMISED}:-ffunction-sections> $<${QV_OPTIMISED}:-fdata-sections>)
endif()

# Asio and Beast are compiled once, in the runtime library, rather than in every unit.
# Nothing here uses Boost.DateTime's timers, which Asio's timer headers would otherwise
# parse in every unit that waits.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME
  BOOST_URL_NO_LIB)

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url system)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

# Precompiled headers: the standard, fmt and Asio headers that most units parse, built
# once and reused by every library (and, with GoogleTest added, by every test: see
# tests/CMakeLists.txt). Every unit then sees these headers first, so a unit that must set
# a macro before them (the Asio and Beast implementation units) opts out.
set(QV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <exception> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <stdexcept> <string> <string_view> <system_error> <thread> <tuple>
  <type_traits> <utility> <variant> <vector>
  <fmt/format.h>
  <boost/system/result.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
if(QV_PCH)
  # fmt's headers read FMT_SHARED, which linking fmt::fmt defines: every unit must agree
  # with the precompiled headers, whether it links fmt or not. (Off Windows it only
  # marks fmt's functions as exported.)
  add_compile_definitions(FMT_SHARED)
  add_library(qv_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/pch.cpp)
  target_link_libraries(qv_pch PRIVATE Boost::headers fmt::fmt)
  target_precompile_headers(qv_pch PRIVATE ${QV_PCH_HEADERS})
endif()

# Lets `target` reuse the precompiled headers of `from` when they are on.
function(qv_use_pch target from)
  if(QV_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# qv_library(<name> SOURCES ... [DEPS ...] [INCLUDE_ROOT <dir> | INCLUDE_AS <prefix>]): a
# static library whose include root is the folder above its own (or INCLUDE_ROOT), so
# headers are included as "module/file.hpp". With INCLUDE_AS, the sources live in src/
# and are included as "<prefix>/file.hpp" through a link of that name in the build tree.
function(qv_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT;INCLUDE_AS" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_INCLUDE_AS)
    set(ARG_INCLUDE_ROOT ${CMAKE_CURRENT_BINARY_DIR}/include)
    file(MAKE_DIRECTORY ${ARG_INCLUDE_ROOT})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${ARG_INCLUDE_ROOT}/${ARG_INCLUDE_AS} SYMBOLIC)
  elseif(NOT ARG_INCLUDE_ROOT)
    get_filename_component(ARG_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  qv_use_pch(${name} qv_pch)
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES ${name})
endfunction()

# qv_write_module_deps(<file> [EXTRA <target>...]): writes every qv_library, and each EXTRA
# target, one a line: name, folder relative to the source tree, and the targets it links
# directly, separated by tabs (the links by ';'). The module map of CONTRIBUTING.md is checked
# against this file (scripts/module_map.py).
function(qv_write_module_deps file)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  get_property(targets GLOBAL PROPERTY QV_LIBRARIES)
  set(content "")
  foreach(target ${targets} ${ARG_EXTRA})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
      set(links "")
    endif()
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    string(APPEND content "${target}\t${dir}\t${links}\n")
  endforeach()
  file(WRITE ${file} "${content}")
endfunction()

# qv_program_layout(<target>): in optimised builds linked by lld, drops the sections nothing
# refers to. The compiler's static initialisers (`.text.startup`) and the parts it moved out
# as cold (`.text.unlikely`) are kept apart from the rest of the code, so that they do not
# share its pages.
function(qv_program_layout target)
  if(NOT QV_HAVE_LLD OR QV_SANITIZE OR QV_FUZZ OR QV_TSAN)
    return()
  endif()
  set(options LINKER:--gc-sections LINKER:-z,keep-text-section-prefix)
  # Relative relocations packed as bitmaps (DT_RELR): the loader reads 12 KB of relocations
  # at every start instead of 137 KB, which stay resident for the daemon's whole life.
  if(QV_HAVE_RELR)
    list(APPEND options LINKER:-z,pack-relative-relocs)
  endif()
  target_link_options(${target} PRIVATE "$<${QV_OPTIMISED}:${options}>")
endfunction()

# qv_test(<name> SOURCES ... DEPS ... [TIMEOUT <seconds>] [DEFINITIONS ...] [NEEDS <target>...]
#         [OWN_UNIT <source>...]): the GoogleTest program of one folder of tests/, registered
# with ctest. DEFINITIONS are its compile definitions, NEEDS the programs its tests run, and
# OWN_UNIT the sources that cannot share a unity unit with the others. Where the folder
# belongs to a group of tests/CMakeLists.txt, its tests join the group's program instead.
# Tests are listed when ctest runs, not when they are built: listing runs the program, which
# would put a sanitized start-up on every test link.
#
# Each of its tests has a time limit, so that a test that hangs fails within minutes
# instead of at CI's own limit. The default is several times what the slowest unit test
# takes on the sanitized build of a loaded machine (a minute, at load 40 on eight cores:
# the ones that start Nix's tools or make TLS connections many times); a program with
# longer tests gives its own. (A test's own waits give up sooner, with a message:
# tests/support/eventually.hpp.)
set(QV_UNIT_TEST_TIMEOUT 180)
function(qv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;DEFINITIONS;NEEDS;OWN_UNIT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${QV_UNIT_TEST_TIMEOUT})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(target GLOBAL PROPERTY QV_TEST_GROUP_OF_${folder})
  if(NOT target)
    set(target ${name})
    qv_test_executable(${target})
  endif()
  # Absolute, since a group's program is made in another folder.
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(TRANSFORM ARG_OWN_UNIT PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  target_sources(${target} PRIVATE ${ARG_SOURCES})
  set_source_files_properties(${ARG_OWN_UNIT} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  if(ARG_NEEDS)
    add_dependencies(${target} ${ARG_NEEDS})
  endif()
  set_property(TARGET ${target} APPEND PROPERTY QV_TEST_TIMEOUTS ${ARG_TIMEOUT})
  set_property(TARGET ${target} APPEND PROPERTY QV_TEST_LABELS ${ARG_LABELS})
  if(target STREQUAL name)
    qv_register_tests(${target})
  endif()
endfunction()

# A test program without sources yet: linked with GoogleTest and the test support.
function(qv_test_executable target)
  add_executable(${target})
  target_link_libraries(${target} PRIVATE qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  qv_use_pch(${target} qv_test_pch)
endfunction()

# Registers the tests of a test program with ctest, each with the longest time limit and
# every label its folders asked for. Called in the folder that made the program.
function(qv_register_tests target)
  get_target_property(timeouts ${target} QV_TEST_TIMEOUTS)
  list(SORT timeouts COMPARE NATURAL ORDER DESCENDING)
  list(GET timeouts 0 timeout)
  get_target_property(labels ${target} QV_TEST_LABELS)
  if(NOT labels)
    set(labels "")
  endif()
  list(REMOVE_DUPLICATES labels)
  set(properties LABELS "unit;${labels}" TIMEOUT ${timeout})
  if(QV_TEST_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${QV_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  qv_test_program(${target})
endfunction()

# qv_test_program(<target>...): a program of the unit or fuzz tests. `ninja test_programs`
# builds these and what they link, and nothing else: a tree that runs only those tests need
# not build the rest of the project (the whole-program tests need `all`).
function(qv_test_program)
  set_property(GLOBAL APPEND PROPERTY QV_TEST_PROGRAMS ${ARGN})
endfunction()

