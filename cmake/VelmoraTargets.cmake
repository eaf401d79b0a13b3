# Libraries follow layers, not folders: a layer may take files from several
# folders under src/, and links only the layers below it.  Each layer has one
# GoogleTest binary, <layer>_test, fed by the *_test.cc files next to its code.
#
#   velmora_layer(<name> DEPS <targets...>)
#     creates the static library velmora_<name> and, with tests enabled, the
#     test binary <name>_test.  Folders add their files with
#     target_sources(velmora_<name> PRIVATE ...) and velmora_layer_tests(<name> ...).

set(VELMORA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

# Build speed (cold CI builds on two cores; scripts/build-times shows where
# the time goes):
# - Every layer library and test binary precompiles the headers that most of
#   its files include (the standard library; gtest and gmock for tests;
#   protobuf for the schemas layer), so that they are parsed once per target.
# - Layer libraries and test binaries compile in unity batches of a few
#   files.  Names in the anonymous namespaces of one layer's .cc files (and of
#   its test files) must therefore be distinct, and test helpers that several
#   test files need go to tests/support/ rather than being copied.
# - Test code is compiled without optimisation: test bodies are large, run
#   once, and cost the most to optimise under the sanitizers.
# -DVELMORA_UNITY=OFF -DVELMORA_PCH=OFF compiles every file on its own, which
# checks that each includes what it uses (scripts/check-includes checks only
# that, with -fsyntax-only, in such a build directory).
option(VELMORA_UNITY "Compile layer libraries and test binaries in unity batches" ON)
# Library batches of 8 cost a fifth less processor time than batches of 4
# (each batch parses asio, protobuf and our headers once), and batches of 16
# less again.  Test files share most of their headers (gtest, gmock, the test
# cluster), so a test batch of 16 costs ~15 % less than two of 8.  Batches of
# 32, for both, cost another tenth less over the whole build (most of what a
# sanitized -O0 batch compiles is the inline and template code of the headers
# it reads, made once per batch).  The price is paid on edits: changing one
# file recompiles its batch, about 40 s on two cores at 32 against 15 s at 16
# (a file only touched is a compiler-cache hit).  For a long edit of one
# layer, configure your own build directory with smaller batches
# (VELMORA_UNITY_BATCH=4 VELMORA_TEST_UNITY_BATCH=4 scripts/test).
set(VELMORA_UNITY_BATCH 32 CACHE STRING "Files per unity batch of a layer library")
set(VELMORA_TEST_UNITY_BATCH 32 CACHE STRING "Files per unity batch of a test binary")
option(VELMORA_PCH "Precompile the headers most files of a target include" ON)
set(VELMORA_TEST_OPTIMIZATION -O0 CACHE STRING "Optimisation flag of test code")
# Test code carries no debug information: its line tables cost a test batch
# 2-7 % of its compile time (the largest, file_test's, 7 %) and its objects a
# quarter of their size, which every link of a test binary reads again.  A
# sanitizer's report still names each test function (from the symbol table)
# and gives file and line for every frame of product code, which keeps the
# build type's debug information; a failed assertion prints its own file and
# line.  For stepping through a test in a debugger, configure with
# -DVELMORA_TEST_DEBUG_INFO= (the build type's flags).
set(VELMORA_TEST_DEBUG_INFO -g0 CACHE STRING
    "Debug-information flag of test code (empty: the build type's)")
# Options of all test code: test binaries, the test cluster's doubles in a
# test build, the fuzz replay.  Under the sanitizers, test code leaves out
# UBSan's checks of pointer use and member calls (null, alignment, vptr):
# they were nearly a third of a test batch's compile time, and in test code they
# find little that ASan does not (a null dereference still stops the test with
# ASan's report).  Nor does test code poison each local and temporary at the
# end of its scope (ASan's use-after-scope checks): every assertion makes
# several temporaries, and the poisoning was about 4 % of the build's
# processor time; in product code it costs next to nothing and stays.
# Product code, in the layer libraries, keeps every check.
set(VELMORA_TEST_CODE_OPTIONS ${VELMORA_TEST_OPTIMIZATION} ${VELMORA_TEST_DEBUG_INFO})
if(VELMORA_SANITIZE)
  list(APPEND VELMORA_TEST_CODE_OPTIONS -fno-sanitize=vptr,null,alignment
       -fno-sanitize-address-use-after-scope)
endif()

# Test binaries link position-dependent.  As a PIE, a sanitized test binary
# carries over a million relative relocations (mostly the sanitizers' per-check
# data), which the loader applied at every start: once per test, since ctest
# runs each test in a process of its own, and again in every death test's
# child.  Product binaries stay PIE.  ThreadSanitizer's fixed memory layout
# wants position-independent executables: its build keeps them.
#
# Nor do test binaries protect their relocated data (-z norelro): mold 1.10
# may start the read-only-after-relocation range at an empty TLS segment
# that ends the executable segment a few bytes below a page boundary, and
# the loader's mprotect of that range then covers a page nothing maps, so
# the binary cannot start ("cannot apply additional memory protection after
# relocation").  Whether it happens depends only on section sizes: any edit
# could make a test binary unable to run.
if(VELMORA_TSAN)
  set(VELMORA_TEST_LINK_OPTIONS -Wl,-z,norelro)
else()
  set(VELMORA_TEST_LINK_OPTIONS -no-pie -Wl,-z,norelro)
endif()

# velmora_tested_program(<program>): a program that the tests start (the
# mount program, the test cluster, the copy tool, the dump reader) links as
# the test binaries do in a sanitizer build.  As a PIE, the mount program
# carried three million relative relocations, which the loader applied at
# every start: 0.17 s of processor time to print its version against 0.10 s
# position-dependent, paid at every mount of the end-to-end and mount
# program tests and by every run of the others.  A sanitizer build serves
# only the tests; other builds (packages, benchmarks) keep PIE programs.
function(velmora_tested_program target)
  if(VELMORA_SANITIZE AND NOT VELMORA_TSAN)
    target_link_options(${target} PRIVATE ${VELMORA_TEST_LINK_OPTIONS})
  endif()
endfunction()

set(VELMORA_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <utility> <vector>)
# Most test files also read protobuf messages (generated headers) and many
# JSON: a batch of test files spent ~2.7 s less each with those precompiled.
# JSON through base/json.h, whose declarations keep every test batch from
# compiling the document parser and serializer again.
set(VELMORA_PCH_TEST <gmock/gmock.h> <gtest/gtest.h> <google/protobuf/message.h>
    <google/protobuf/generated_message_reflection.h> ${PROJECT_SOURCE_DIR}/src/base/json.h)

# velmora_precompile(<target> <headers...>): precompiled headers for <target>.
function(velmora_precompile target)
  if(VELMORA_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Most targets precompile the same headers with the same flags: the layer
# libraries the standard library, the test binaries that and gtest/gmock.
# Each kind compiles them once, in a small target of its own, and the others
# reuse that (a precompiled header costs 5-10 s under the sanitizers, and
# there are some thirty targets).  GCC refuses a precompiled header whose
# flags do not fit (-Winvalid-pch and -Werror make that an error), so a
# target with other flags or headers calls velmora_precompile instead.
#
# velmora_precompiled_library_donor(<target> <what> OPTIONS <flags...>
#                                   HEADERS <headers...> [LINK <targets...>]):
# a static library of one empty file that carries the precompiled header
# <target>'s users reuse (velmora_precompile_shared, REUSE_FROM).
function(velmora_precompiled_library_donor target what)
  cmake_parse_arguments(D "" "" "OPTIONS;HEADERS;LINK" ${ARGN})
  if(NOT VELMORA_PCH)
    return()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/precompiled)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/${target}.cc.in "// Carries the precompiled header of ${what}.\n")
  configure_file(${dir}/${target}.cc.in ${dir}/${target}.cc COPYONLY)
  add_library(${target} STATIC ${dir}/${target}.cc)
  target_link_libraries(${target} PRIVATE ${D_LINK})
  target_compile_options(${target} PRIVATE ${D_OPTIONS})
  target_precompile_headers(${target} PRIVATE ${D_HEADERS})
endfunction()

velmora_precompiled_library_donor(velmora_precompiled_library "the layer libraries"
  OPTIONS ${VELMORA_WARNINGS} HEADERS ${VELMORA_PCH_STD})

# Most layers above the schemas read generated messages: every batch of
# theirs that does parsed protobuf's runtime headers and the large messages
# again (about 2 s a batch for the runtime, 0.6 s per megabyte of messages).
# Those layers reuse a second library header with them precompiled; the
# layers below, and those that read no message, keep the smaller one, which
# loads faster.
set(VELMORA_PCH_LIBRARY_PROTO <google/protobuf/descriptor.h> <google/protobuf/message.h>
    <google/protobuf/generated_message_reflection.h> <pbrpc/PBRPC.pb.h> <pbrpc/RPC.pb.h>
    <metadata/GlobalTypes.pb.h> <metadata/FILEDATAMODEL.pb.h> <metadata/MRCLOWLEVEL.pb.h>
    <data/STORAGESERVICE.pb.h>)
set(VELMORA_PCH_PROTO_LIBRARIES velmora_metrics velmora_exec velmora_status velmora_transport
    velmora_rpc velmora_channels velmora_rdma velmora_cache velmora_segments velmora_ec
    velmora_file velmora_volume_cache velmora_volume velmora_posix velmora_libvelmora
    velmora_fuse velmora_fuse_driver)

velmora_precompiled_library_donor(velmora_precompiled_library_proto
  "the layer libraries that read generated messages"
  OPTIONS ${VELMORA_WARNINGS} HEADERS ${VELMORA_PCH_STD} ${VELMORA_PCH_LIBRARY_PROTO}
  LINK velmora_proto_pbrpc velmora_proto_rpc velmora_proto_globaltypes velmora_proto_filedatamodel
    velmora_proto_mrclowlevel velmora_proto_storageservice)

# velmora_precompile_shared(<target> LIBRARY|TEST): <target> reuses the
# precompiled header of its kind.
function(velmora_precompile_shared target kind)
  if(NOT VELMORA_PCH)
    return()
  endif()
  if(kind STREQUAL "LIBRARY" AND target IN_LIST VELMORA_PCH_PROTO_LIBRARIES)
    target_precompile_headers(${target} REUSE_FROM velmora_precompiled_library_proto)
  elseif(kind STREQUAL "LIBRARY")
    target_precompile_headers(${target} REUSE_FROM velmora_precompiled_library)
  elseif(target IN_LIST VELMORA_PCH_PROTO_TESTS)
    target_precompile_headers(${target} REUSE_FROM velmora_precompiled_test_proto)
  else()
    target_precompile_headers(${target} REUSE_FROM velmora_precompiled_test)
  endif()
endfunction()

# The generated messages most test files of the upper layers read: a batch
# of theirs parsed them again for about 6 s (file_test's batch, one of 58 s).
set(VELMORA_PCH_TEST_PROTO <registry/GLOBALCONFIGURATION.pb.h> <metadata/MRCLOWLEVEL.pb.h>
    <data/STORAGESERVICE.pb.h> <registry/DIRREGISTRY.pb.h> <registry/DIRVOLUMES.pb.h>
    <registry/DIRDATAMODEL.pb.h> <metadata/MRCHIGHLEVEL.pb.h> <metadata/FILEDATAMODEL.pb.h>
    <registry/AUTOMATION.pb.h> <registry/CONFIGURATION.pb.h> <registry/USERMGMT.pb.h>
    <pbrpc/RPC.pb.h> <registry/VOLUMECONFIGURATION.pb.h>)
# The test binaries whose files read most of them.  They reuse a header of
# their own with those messages precompiled as well: it is twice as large,
# and loading it costs a batch about 0.7 s more, which the other test
# binaries would pay for nothing.
set(VELMORA_PCH_PROTO_TESTS cache_test channels_test cluster_test e2e_test ec_test
    file_test fuse_test fuzz_replay libvelmora_test posix_test rpc_test schemas_test
    segments_test volume_cache_test volume_test)

# velmora_precompiled_test_donor_of(<target> <file> <what> LINK <targets...>
#                                   HEADERS <headers...>):
# an executable compiled as the test binaries are, carrying their header.
function(velmora_precompiled_test_donor_of target file what)
  cmake_parse_arguments(D "" "" "LINK;HEADERS" ${ARGN})
  set(dir ${PROJECT_BINARY_DIR}/precompiled)
  file(WRITE ${dir}/${file}.in "// Carries ${what}.\n")
  configure_file(${dir}/${file}.in ${dir}/${file} COPYONLY)
  add_executable(${target} EXCLUDE_FROM_ALL ${dir}/${file})
  # An exporting executable defines <target>_EXPORTS, which GCC would then
  # require of every user of the header.
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS OFF)
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS} ${VELMORA_TEST_CODE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${D_LINK})
  target_link_options(${target} PRIVATE ${VELMORA_TEST_LINK_OPTIONS})
  target_precompile_headers(${target} PRIVATE ${D_HEADERS})
endfunction()

# The test binaries' donors.  No main of their own: the test main library's,
# as in every test binary (lld takes that member for the death-test wrapper
# and would see two).  The second links the messages' libraries for their
# include paths, and so that they are generated before it is compiled.
function(velmora_precompiled_test_donor)
  if(NOT VELMORA_PCH OR NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  velmora_precompiled_test_donor_of(velmora_precompiled_test test.cc
    "the test binaries' precompiled header"
    LINK velmora_test_main HEADERS ${VELMORA_PCH_STD} ${VELMORA_PCH_TEST})
  velmora_precompiled_test_donor_of(velmora_precompiled_test_proto test_proto.cc
    "the precompiled header of the test binaries that read most generated messages"
    LINK velmora_test_main velmora_proto_globalconfiguration velmora_proto_mrclowlevel
      velmora_proto_storageservice velmora_proto_dirregistry velmora_proto_dirvolumes
      velmora_proto_dirdatamodel velmora_proto_mrchighlevel velmora_proto_filedatamodel
      velmora_proto_automation velmora_proto_configuration velmora_proto_usermgmt
      velmora_proto_rpc velmora_proto_volumeconfiguration
    HEADERS ${VELMORA_PCH_STD} ${VELMORA_PCH_TEST} ${VELMORA_PCH_TEST_PROTO})
endfunction()

# velmora_unity(<target> <batch size>): unity batches for <target>.
#
# A batch's fixed part (loading the precompiled header, the code of the
# inline and template functions that most files use) is paid once per batch:
# 3-6 s under the sanitizers.  A target is therefore cut into the whole number
# of batches nearest to its files over the batch size, of equal size, rather
# than into full batches and a remainder: 33-47 files with batches of 32 make
# one batch, not one of 32 and a small one (five such targets: 24 s of
# processor time less in a cold build), and 52 make two of 26.  The batches
# are sized once every directory has added its files.
function(velmora_unity target size)
  if(VELMORA_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${size})
    # A deferred call reads its arguments when it runs: pass the values.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
      CALL velmora_balance_unity_batches [[${target}]] [[${size}]])")
  endif()
endfunction()

function(velmora_balance_unity_batches target size)
  get_target_property(sources ${target} SOURCES)
  set(files 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cc|cpp|cxx)$")
      continue()
    endif()
    get_source_file_property(skip ${source} TARGET_DIRECTORY ${target}
      SKIP_UNITY_BUILD_INCLUSION)
    if(NOT skip)
      math(EXPR files "${files} + 1")
    endif()
  endforeach()
  # Nearest whole number of batches (at least one), then files per batch.
  math(EXPR batches "(2 * ${files} + ${size}) / (2 * ${size})")
  if(batches LESS 1)
    set(batches 1)
  endif()
  math(EXPR per_batch "(${files} + ${batches} - 1) / ${batches}")
  if(per_batch GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${per_batch})
  endif()
endfunction()

# velmora_test_unity(<target>): unity batches for a test binary.
function(velmora_test_unity target)
  velmora_unity(${target} ${VELMORA_TEST_UNITY_BATCH})
endfunction()

# Per-test time-out in seconds; a hanging test fails instead of stalling CI.
set(VELMORA_TEST_TIMEOUT 120 CACHE STRING "Time-out of one test in seconds")
set(VELMORA_SHARD_TIMEOUT 900 CACHE STRING "Time-out of one shard of a test binary in seconds")

# velmora_layer(<name> [TEST_SHARDS <n>] [PRECOMPILE <headers...>] DEPS <targets...>)
#
# PRECOMPILE adds headers that most files of the layer include to its
# precompiled header, which is then its own rather than the one every other
# layer shares.  The layer's tests keep the test binaries' shared header: it
# already holds protobuf's message headers, the ones layers ask for, so a
# second one for a test binary would be compiled for nothing.
#
# By default every test of the layer's binary is its own ctest test, in its own
# process: the right thing for tests that touch process-wide state (pools,
# servers, installed clocks).  Layers whose tests are known to run together in
# one process pass TEST_SHARDS: the binary then runs as <n> gtest shards, which
# spares hundreds of sanitizer process start-ups on small CI machines.  Keep
# a shard under about 15 s on two cores: a fresh clone has no record of test
# times, so ctest starts tests in the order they are declared, and a long
# shard that starts late sets the end of the run.
function(velmora_layer name)
  cmake_parse_arguments(L "" "TEST_SHARDS" "DEPS;PRECOMPILE" ${ARGN})
  add_library(velmora_${name} STATIC)
  target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmora_${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_${name} PUBLIC ${L_DEPS})
  velmora_unity(velmora_${name} ${VELMORA_UNITY_BATCH})
  if(L_PRECOMPILE)
    velmora_precompile(velmora_${name} ${VELMORA_PCH_STD} ${L_PRECOMPILE})
  else()
    velmora_precompile_shared(velmora_${name} LIBRARY)
  endif()
  if(VELMORA_BUILD_TESTS)
    add_executable(${name}_test)
    target_compile_options(${name}_test PRIVATE ${VELMORA_WARNINGS} ${VELMORA_TEST_CODE_OPTIONS})
    target_link_libraries(${name}_test PRIVATE velmora_${name} velmora_test_main)
    target_link_options(${name}_test PRIVATE ${VELMORA_TEST_LINK_OPTIONS})
    velmora_precompile_shared(${name}_test TEST)
    velmora_test_unity(${name}_test)
    velmora_add_gtests(${name}_test ${name} ${L_TEST_SHARDS})
  endif()
endfunction()

# The longest shards, in seconds on two busy cores (ctest's output of a cold
# run of scripts/test, or each shard's time with six at once on a busy
# machine, scaled to it).  ctest starts tests with a higher COST first; a
# fresh clone has no record of earlier runs, so without these it started
# them in the order they are declared, and the end-to-end shards, declared
# last, ran alone at the end: some 20 s of a two-core run with one job idle.
# Shards not listed start after these, in the order they are declared.
# Update the list when a shard grows past about 10 s or falls below it.
set(VELMORA_TEST_COSTS
    e2e_test.shard0=72 e2e_test.shard1=55 file_test.shard0=46 posix_test.shard0=46
    file_test.shard1=44 fuse_driver_test.shard0=28 volume_test.shard0=18
    fuse_driver_test.shard1=17 volume_test.shard1=13 fuse_driver_test.shard3=13
    cache_test.shard1=13 transport_test.shard5=12 ec_test.shard0=12 cluster_test.shard0=12
    transport_test.shard0=12 parco_test.shard1=11 fuse_test.shard0=11
    fuse_driver_test.shard2=11 transport_test.shard3=10 transport_test.shard4=8
    parco_test.shard0=7 rdma_test.shard0=7)

# velmora_add_gtests(<test binary> <label> [<shards>]): the binary's tests as
# ctest tests: one per test (in a process of its own), or with <shards> the
# binary as that many gtest shards.
function(velmora_add_gtests target label)
  set(shards "${ARGN}")
  if(shards)
    math(EXPR last_shard "${shards} - 1")
    foreach(shard RANGE ${last_shard})
      set(test ${target}.shard${shard})
      add_test(NAME ${test} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${test} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}"
        TIMEOUT ${VELMORA_SHARD_TIMEOUT} LABELS ${label})
      foreach(entry IN LISTS VELMORA_TEST_COSTS)
        if(entry MATCHES "^${test}=([0-9]+)$")
          set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endforeach()
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${VELMORA_TEST_TIMEOUT} LABELS ${label})
  endif()
endfunction()

# velmora_layer_tests(<layer> <files...>): adds test sources to the layer's binary.
function(velmora_layer_tests name)
  if(VELMORA_BUILD_TESTS)
    target_sources(${name}_test PRIVATE ${ARGN})
  endif()
endfunction()

# velmora_link_allocator(<program>): the program allocates through jemalloc
# (whose messages and statistics the page "/jemalloc" shows) in optimised
# builds.  Sanitizer builds keep the sanitizer's allocator, which is what
# finds the memory faults the tests look for; the page then says that the
# statistics are not available.
function(velmora_link_allocator target)
  if(NOT VELMORA_SANITIZE AND NOT VELMORA_TSAN)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
