# One helper per kind of target; flags are defined here once.

# -Wno-restrict: g++ 12 reports false positives on ordinary string assignments at -O2 and up.
set(TDP_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
# Lock discipline: under Clang the compiler checks the ABSL_GUARDED_BY / ABSL_*_LOCKS_* annotations
# (helper/locks) on every build of ours; g++ has no such analysis.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND TDP_WARNINGS -Wthread-safety)
endif()

# tdp_warnings(target [extra options...]): our warning flags, and any options a target needs on
# top (a suppression with its reason), on one of our targets. Always PRIVATE: they apply to our
# own sources only and never reach a dependent (or third-party code through one). Every helper
# below calls this; a target made by hand calls it too.
function(tdp_warnings target)
  target_compile_options(${target} PRIVATE ${TDP_WARNINGS} ${ARGN})
endfunction()

# Test fixtures, test plugins and shared test helpers are built only with the tests or the
# benchmarks (which reuse some of them): a helper given TESTING skips its target otherwise, and
# a folder that holds only test code returns early when TDP_BUILD_TEST_SUPPORT is OFF.
if(TDP_BUILD_TESTS OR TDP_BUILD_BENCH)
  set(TDP_BUILD_TEST_SUPPORT ON)
else()
  set(TDP_BUILD_TEST_SUPPORT OFF)
endif()
macro(_tdp_skip_unless_test_support)
  if(ARG_TESTING AND NOT TDP_BUILD_TEST_SUPPORT)
    return()
  endif()
endmacro()

# Where the Oracle stand-in (tests/standin) puts libclntsh.so.12.1. Known before any package is
# added, so that every program that loads the stand-in can find it there (see `STANDIN` below).
set(TDP_STANDIN_LIB_DIR ${PROJECT_BINARY_DIR}/tests/standin/lib)
set_property(GLOBAL PROPERTY TDP_STANDIN_LIB_DIR ${TDP_STANDIN_LIB_DIR})

# _tdp_use_standin(target): the program loads the stand-in through the "oci8" driver, which
# dlopen()s libclntsh.so.12.1 by name. The stand-in's directory goes into the program's own
# search path, so that it runs by hand without LD_LIBRARY_PATH. As DT_RPATH, not DT_RUNPATH:
# GCC's sanitizer runtimes are shared libraries that intercept dlopen, so the loader takes them
# for the caller and skips the program's DT_RUNPATH, while an executable's DT_RPATH is searched
# whoever the caller is. Build tree only: installed programs never carry it.
function(_tdp_use_standin target)
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH ${TDP_STANDIN_LIB_DIR})
  target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
  add_dependencies(${target} oracle_standin)
endfunction()

if(TDP_SANITIZE)
  set(TDP_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${TDP_SAN_FLAGS})
  add_link_options(${TDP_SAN_FLAGS})
endif()
if(TDP_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# tdp_library(NAME [TESTING] SRCS a.cc b.cc [HDRS a.h] DEPS lib1 lib2 [PRIVATE_DEPS ...]
#             [WARNINGS ...])
# Header-only packages give no SRCS and become INTERFACE libraries. HDRS: headers of the library
# that no source of it shares a name with (`x.h` beside `x.cc` needs no mention), for the layer
# check (cmake/Layers.cmake). TESTING: a test fixture (its files live in `testing/`). WARNINGS:
# extra warning options for this library's own sources (see tdp_warnings).
function(tdp_library name)
  cmake_parse_arguments(ARG "TESTING" "" "SRCS;HDRS;DEPS;PRIVATE_DEPS;WARNINGS" ${ARGN})
  _tdp_skip_unless_test_support()
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    tdp_warnings(${name} ${ARG_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(ARG_HDRS)
    set_property(TARGET ${name} PROPERTY TDP_HEADERS ${ARG_HDRS})
  endif()
  if(ARG_TESTING)
    set_property(TARGET ${name} PROPERTY TDP_TESTING ON)
  endif()
endfunction()

# tdp_test(NAME [STANDIN] SRCS a_test.cc DEPS lib1 [LABELS l1] [ENV K=V ...])
# STANDIN: the test loads the Oracle stand-in (see _tdp_use_standin).
function(tdp_test name)
  if(NOT TDP_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "STANDIN" "TIMEOUT" "SRCS;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  tdp_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_STANDIN)
    _tdp_use_standin(${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # Tests labelled "tsan" are also built by the `tsan_tests` target, for the ThreadSanitizer run.
  if("tsan" IN_LIST ARG_LABELS)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# tdp_executable(NAME [TESTING] SRCS main.cc DEPS lib1): a program of ours.
function(tdp_executable name)
  cmake_parse_arguments(ARG "TESTING" "" "SRCS;DEPS" ${ARGN})
  _tdp_skip_unless_test_support()
  add_executable(${name} ${ARG_SRCS})
  tdp_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# tdp_bench(NAME [STANDIN] SRCS a_bench.cc DEPS lib1): a Google Benchmark program under bench/.
function(tdp_bench name)
  if(NOT TDP_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "STANDIN" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  tdp_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  if(ARG_STANDIN)
    _tdp_use_standin(${name})
  endif()
endfunction()

# tdp_proto_library(NAME PROTOS a.proto [GRPC] [IMPORT_DIR dir] DEPS ...)
# Generates C++ (and, with GRPC, service stubs) into ${PROJECT_BINARY_DIR}/gen, keeping each
# file's path relative to IMPORT_DIR (default: the project root), so that the registered file
# name is that relative path. Generated code is compiled without our warning flags.
function(tdp_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "IMPORT_DIR" "PROTOS;DEPS" ${ARGN})
  if(NOT ARG_IMPORT_DIR)
    set(ARG_IMPORT_DIR ${PROJECT_SOURCE_DIR})
  endif()
  set(gen_dir ${PROJECT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen_dir})
  set(srcs)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${ARG_IMPORT_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(outs ${gen_dir}/${base}.pb.cc ${gen_dir}/${base}.pb.h)
    set(plugin_args)
    if(ARG_GRPC)
      list(APPEND outs ${gen_dir}/${base}.grpc.pb.cc ${gen_dir}/${base}.grpc.pb.h)
      set(plugin_args --grpc_out=${gen_dir} --plugin=protoc-gen-grpc=${TDP_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${TDP_PROTOC} --proto_path=${ARG_IMPORT_DIR} --cpp_out=${gen_dir} ${plugin_args} ${abs}
      DEPENDS ${abs} ${TDP_PROTOC}
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${gen_dir}/${base}.pb.cc)
    if(ARG_GRPC)
      list(APPEND srcs ${gen_dir}/${base}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${gen_dir})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${name} PUBLIC gRPC::grpc++)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/PluginExecutable.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
