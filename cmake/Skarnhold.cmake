# Build helpers shared by every unit of the tree.

# Executables export their symbols so that call stacks in fatal-error reports
# show function names.
set(CMAKE_ENABLE_EXPORTS ON)

set(SK_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# lld links the tree several times faster than the default linker: used when
# installed (tools/install-deps.sh installs it); SK_LINKER=default keeps the
# toolchain's own.
set(SK_LINKER "lld" CACHE STRING "Linker to use when installed: lld, or default for the toolchain's own")
if(SK_LINKER STREQUAL "lld")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" SK_HAVE_LLD)
  if(SK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# CI's builds (the presets ci and asan-ci): test sources are optimised less than
# the code they test (SK_TEST_OPTIMIZE, e.g. -Og), and every test program takes
# the GoogleTest, GoogleMock and standard headers from one precompiled header
# (SK_TEST_PCH, cmake/testPch.h). The libraries keep the build type's flags.
set(SK_TEST_OPTIMIZE "" CACHE STRING "Optimisation flags of test sources (empty: the build type's)")
option(SK_TEST_PCH "Test programs share one precompiled header of the test framework and the standard library" OFF)

if(SK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(SK_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(SK_BUILD_FUZZ)
  # Libraries get coverage instrumentation; only fuzz targets link the driver.
  # A UBSan finding stops the run like a crash, so the fuzzer keeps the input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Adds every folder below ROOT that holds a CMakeLists.txt, in sorted order.
function(sk_add_all_units ROOT)
  file(GLOB_RECURSE _lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${ROOT}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_l IN LISTS _lists)
    get_filename_component(_dir ${_l} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${_dir} ${CMAKE_BINARY_DIR}/${_dir})
  endforeach()
endfunction()

# Every library and tool records its folder, sources and declared
# dependencies; the dependency check (tools/checkDeps.py, run by CTest) reads
# them from build/sk_units.txt.
function(sk_record_unit NAME KIND)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY SK_UNITS ${NAME})
  set_property(GLOBAL PROPERTY SK_UNIT_${NAME}
    "unit ${NAME} ${KIND} ${CMAKE_CURRENT_SOURCE_DIR}\nsources ${NAME} ${A_SOURCES}\ndeps ${NAME} ${A_DEPS}\npublic ${NAME} ${A_PUBLIC_DEPS}\n")
endfunction()

# Writes the recorded units for the dependency check; called once at the end
# of the top-level CMakeLists.txt.
function(sk_write_unit_manifest)
  get_property(_units GLOBAL PROPERTY SK_UNITS)
  set(_text "")
  foreach(_u IN LISTS _units)
    get_property(_rec GLOBAL PROPERTY SK_UNIT_${_u})
    string(APPEND _text "${_rec}")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/sk_units.txt.tmp "${_text}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/sk_units.txt.tmp ${CMAKE_BINARY_DIR}/sk_units.txt ONLY_IF_DIFFERENT)
endfunction()

# sk_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Static library; include root is prog/.
function(sk_library NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${NAME} STATIC ${A_SOURCES})
  target_include_directories(${NAME} PUBLIC ${CMAKE_SOURCE_DIR}/prog)
  target_compile_options(${NAME} PRIVATE ${SK_WARNINGS})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS} PUBLIC ${A_PUBLIC_DEPS})
  sk_record_unit(${NAME} library SOURCES ${A_SOURCES} DEPS ${A_DEPS} PUBLIC_DEPS ${A_PUBLIC_DEPS})
endfunction()

# sk_executable(NAME SOURCES ... [DEPS ...]) -> build/bin/NAME
function(sk_executable NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/prog)
  target_compile_options(${NAME} PRIVATE ${SK_WARNINGS})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS})
  sk_record_unit(${NAME} executable SOURCES ${A_SOURCES} DEPS ${A_DEPS})
endfunction()

# Test-only headers are included as "tests/..." (tests/testUtil/tempFolder.h as
# "tests/testUtil/tempFolder.h"), a path no header of prog/ can have: the tests'
# second include root is a folder of the build that holds only a link to tests/.
set(SK_TEST_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/testInclude)
file(MAKE_DIRECTORY ${SK_TEST_INCLUDE_ROOT})
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tests ${SK_TEST_INCLUDE_ROOT}/tests SYMBOLIC)

# The compile settings every test program shares (and the precompiled header's
# holder, which must be compiled the same way for the header to be taken).
function(sk_test_compile_settings NAME)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/prog ${SK_TEST_INCLUDE_ROOT})
  target_compile_options(${NAME} PRIVATE ${SK_WARNINGS} ${SK_TEST_OPTIMIZE})
  target_compile_definitions(${NAME} PRIVATE
    SK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SK_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(SK_TEST_PCH)
    # A header that cannot be used is said, not silently parsed again.
    target_compile_options(${NAME} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# sk_in_folders(OUT FOLDER...): OUT is true when the calling folder is one of
# FOLDERs (paths from the source root) or lies below one.
function(sk_in_folders OUT)
  file(RELATIVE_PATH _here ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_in FALSE)
  foreach(_f IN LISTS ARGN)
    if(_here STREQUAL _f OR _here MATCHES "^${_f}/")
      set(_in TRUE)
    endif()
  endforeach()
  set(${OUT} ${_in} PARENT_SCOPE)
endfunction()

# sk_test(NAME SOURCES ... [DEPS ...]) -> gtest binary registered with CTest; links
# the shared test helpers of tests/testUtil (include "tests/testUtil/...").
function(sk_test NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  sk_test_compile_settings(${NAME})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS} test_util test_failed_checks GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(SK_TEST_PCH)
    if(NOT TARGET sk_test_pch)
      add_executable(sk_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/testPch.cpp)
      # No sk_test_pch_EXPORTS macro: a header built with a macro the users lack is refused.
      set_target_properties(sk_test_pch PROPERTIES ENABLE_EXPORTS OFF)
      sk_test_compile_settings(sk_test_pch)
      target_link_libraries(sk_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
      target_precompile_headers(sk_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/testPch.h)
    endif()
    target_precompile_headers(${NAME} REUSE_FROM sk_test_pch)
  endif()
  set(_env "")
  if(SK_SANITIZE_THREAD)
    # Accesses made inside the uninstrumented Debian libraries are not checked; reports whose
    # every frame is a dependency's are suppressed in the file, each with its reason.
    set(_env ENVIRONMENT "TSAN_OPTIONS=ignore_noninstrumented_modules=1 suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  endif()
  if(SK_SANITIZE)
    # Leaks whose every frame is a dependency's are suppressed there, each with its reason.
    set(_env ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
  endif()
  set(_labels "")
  sk_in_folders(_sanitized ${SK_CI_SANITIZED_FOLDERS})
  sk_in_folders(_excluded ${SK_CI_SANITIZED_EXCLUDED})
  if(_sanitized AND NOT _excluded)
    set(_labels LABELS ci_sanitized)
    add_dependencies(ci_sanitized ${NAME})
  endif()
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${_env} ${_labels})
endfunction()

# sk_bench(NAME SOURCES ... [DEPS ...]) -> Google Benchmark binary.
function(sk_bench NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/prog)
  target_compile_options(${NAME} PRIVATE ${SK_WARNINGS})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# sk_fuzz(NAME CORPUS FOLDER SOURCES ... [DEPS ...]) -> libFuzzer target (clang, SK_BUILD_FUZZ)
# and the test NAME_replay (label "fuzz_replay"), which runs the target once over every input in
# FOLDER (its seeds, relative to the calling folder) without fuzzing: a change that makes a seed
# crash or leak fails there. A target without seeds cannot be added.
function(sk_fuzz NAME)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  if(NOT A_CORPUS OR NOT IS_DIRECTORY ${_corpus})
    message(FATAL_ERROR "sk_fuzz(${NAME}): CORPUS must name the folder of its seeds below ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${NAME} ${A_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/prog)
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${NAME} PRIVATE ${A_DEPS})
  # -runs=0: the seeds are read and each is run once; nothing is mutated or written to the folder.
  add_test(NAME ${NAME}_replay COMMAND ${NAME} -runs=0 ${_corpus})
  set_tests_properties(${NAME}_replay PROPERTIES LABELS fuzz_replay TIMEOUT 600)
endfunction()

find_package(Threads REQUIRED)

# The HTML engine: the library's file name (the engine builds it, the launcher
# loads it by that name) and whether its window is drawn when a display opens.
set(SK_SCITER_LIBRARY "sciter-linux-64.so" CACHE STRING "File name of the HTML engine library the launcher loads")
option(SK_WINDOW_RENDERER "Draw the engine's window with a GTK web view when a display opens" ON)

# sk_library_glob(NAME [DEPS ...] [PUBLIC_DEPS ...] [EXCLUDE regex] [FACE header ...])
# Library of every .cpp/.c file in the calling folder (not its subfolders), so
# several people can add files to one folder without editing its list. FACE
# names headers of the folder above that this library defines: a library split
# into floors keeps its public headers in one folder, each owned by its floor.
function(sk_library_glob NAME)
  cmake_parse_arguments(A "" "EXCLUDE" "DEPS;PUBLIC_DEPS;FACE" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(_h IN LISTS A_FACE)
    list(APPEND _src ${CMAKE_CURRENT_SOURCE_DIR}/../${_h})
  endforeach()
  if(A_EXCLUDE)
    list(FILTER _src EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT _src)
    # Folder without sources yet: an interface target keeps users linking.
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${CMAKE_SOURCE_DIR}/prog)
    target_link_libraries(${NAME} INTERFACE ${A_PUBLIC_DEPS})
    sk_record_unit(${NAME} library PUBLIC_DEPS ${A_PUBLIC_DEPS})
    return()
  endif()
  sk_library(${NAME} SOURCES ${_src} DEPS ${A_DEPS} PUBLIC_DEPS ${A_PUBLIC_DEPS})
endfunction()

# sk_test_glob(NAME [DEPS ...]): one test binary of every .cpp in the folder.
function(sk_test_glob NAME)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  sk_test(${NAME} SOURCES ${_src} DEPS ${A_DEPS})
endfunction()

# sk_interface_library(NAME [PUBLIC_DEPS ...]): a library without sources of its
# own (headers only, or a group of other libraries).
function(sk_interface_library NAME)
  cmake_parse_arguments(A "" "" "PUBLIC_DEPS" ${ARGN})
  add_library(${NAME} INTERFACE)
  target_include_directories(${NAME} INTERFACE ${CMAKE_SOURCE_DIR}/prog)
  target_link_libraries(${NAME} INTERFACE ${A_PUBLIC_DEPS})
  sk_record_unit(${NAME} library PUBLIC_DEPS ${A_PUBLIC_DEPS})
endfunction()
