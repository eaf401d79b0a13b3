# Schemas live under interface/ and are compiled with the system protoc,
# rooted at interface/ (so imports read like "pbrpc/PBRPC.proto").
# Generated files go only to the build tree, under
# <build>/generated/interface, and are included in one form:
#   #include "pbrpc/PBRPC.pb.h"
# Generated headers pull in the protobuf runtime: include them from .cc files
# and narrow headers only, never from widely included ones.
#
#   velmora_proto_library(<target> PROTOS <files relative to interface/> DEPS <proto targets>)

set(VELMORA_PROTO_ROOT ${PROJECT_SOURCE_DIR}/interface)
set(VELMORA_PROTO_OUT ${PROJECT_BINARY_DIR}/generated/interface)
file(MAKE_DIRECTORY ${VELMORA_PROTO_OUT})

# Generated message code is protoc's, not ours: it is compiled with UBSan's
# checks of member calls and pointer use (vptr, null, alignment) off, which
# cost a third of its compile time.  Those checks are made where our code
# calls into generated classes, in our own (fully instrumented) files; in the
# generated files they would only check protobuf's internal calls.  ASan and
# UBSan's other checks stay on.
# The unoptimised test builds compile it without optimisation too; an
# optimised build (benchmarks, packages) compiles it as the rest: every
# call frames its header and parses its response through it.
if(VELMORA_SANITIZE)
  set(VELMORA_PROTO_OPTIONS -w -O0 -fno-sanitize=vptr,null,alignment)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VELMORA_PROTO_OPTIONS -w -O0)
else()
  set(VELMORA_PROTO_OPTIONS -w)
endif()

# Every generated message file includes the same protobuf runtime headers;
# they are precompiled once, in a small target compiled as the message
# targets are, whose precompiled header those reuse.
set(VELMORA_PCH_PROTO
    <google/protobuf/arena.h> <google/protobuf/arenastring.h>
    <google/protobuf/descriptor.h> <google/protobuf/extension_set.h>
    <google/protobuf/generated_enum_reflection.h>
    <google/protobuf/generated_message_bases.h>
    <google/protobuf/generated_message_reflection.h>
    <google/protobuf/generated_message_util.h> <google/protobuf/io/coded_stream.h>
    <google/protobuf/message.h> <google/protobuf/metadata_lite.h>
    <google/protobuf/reflection_ops.h> <google/protobuf/repeated_field.h>
    <google/protobuf/unknown_field_set.h> <google/protobuf/wire_format.h>
    <google/protobuf/wire_format_lite.h> <algorithm> <limits> <string>)
velmora_precompiled_library_donor(velmora_precompiled_proto "the generated message code"
  OPTIONS ${VELMORA_PROTO_OPTIONS} HEADERS ${VELMORA_PCH_PROTO} LINK protobuf::libprotobuf)

# velmora_generated_sources(<target> <files...>): the generated files of
# <target> as a target of their own, with no dependencies.  Ninja runs a
# custom command only after everything its target depends on is built (the
# stub libraries' include the rpc layer and every layer below it), unless
# another target with fewer dependencies also names its output: then only
# what both depend on.  Without this, generating the stub headers first
# compiled the core, exec, status, transport and rpc layers one after the
# other, about two minutes of a cold two-core build with a core often idle
# and the lock-annotation check (which starts once the headers exist)
# waiting.  protoc and the plugin read only .proto files.
function(velmora_generated_sources target)
  add_custom_target(${target}_generated DEPENDS ${ARGN})
endfunction()

function(velmora_proto_library target)
  cmake_parse_arguments(P "" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(hdrs)
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(cc ${VELMORA_PROTO_OUT}/${stem}.pb.cc)
    set(h ${VELMORA_PROTO_OUT}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc
              -I ${VELMORA_PROTO_ROOT}
              --cpp_out=${VELMORA_PROTO_OUT}
              ${VELMORA_PROTO_ROOT}/${proto}
      DEPENDS ${VELMORA_PROTO_ROOT}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${cc})
    list(APPEND hdrs ${h})
  endforeach()
  add_library(${target} STATIC ${srcs} ${hdrs})
  velmora_generated_sources(${target} ${srcs} ${hdrs})
  target_include_directories(${target} SYSTEM PUBLIC ${VELMORA_PROTO_OUT})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  # Generated code is not ours to warn about.  Nor to optimise: it is large,
  # and under the sanitizers optimising it cost more than the rest of its
  # compilation, while tests exchange only small messages.
  target_compile_options(${target} PRIVATE ${VELMORA_PROTO_OPTIONS})
  if(VELMORA_PCH)
    target_precompile_headers(${target} REUSE_FROM velmora_precompiled_proto)
  endif()
endfunction()

# Client stubs of a schema's services, written by our protoc plugin
# (tools/stub_plugin) into the build tree beside the messages:
#   #include "data/STORAGESERVICE.stub.h"
# Each schema's stubs are a target of their own over its message target and
# the rpc layer (the channel and the per-call control), so that the message
# targets stay below every layer.
#
#   velmora_stub_library(<target> PROTO <file relative to interface/> MESSAGES <proto target>)
function(velmora_stub_library target)
  cmake_parse_arguments(S "" "PROTO;MESSAGES" "" ${ARGN})
  string(REGEX REPLACE "\\.proto$" "" stem ${S_PROTO})
  set(cc ${VELMORA_PROTO_OUT}/${stem}.stub.cc)
  set(h ${VELMORA_PROTO_OUT}/${stem}.stub.h)
  add_custom_command(
    OUTPUT ${cc} ${h}
    COMMAND protobuf::protoc
            -I ${VELMORA_PROTO_ROOT}
            --plugin=protoc-gen-velmora_stubs=$<TARGET_FILE:velmora_stub_plugin>
            --velmora_stubs_out=${VELMORA_PROTO_OUT}
            ${VELMORA_PROTO_ROOT}/${S_PROTO}
    DEPENDS ${VELMORA_PROTO_ROOT}/${S_PROTO} protobuf::protoc velmora_stub_plugin
    COMMENT "stubs of ${S_PROTO}"
    VERBATIM)
  add_library(${target} STATIC ${cc} ${h})
  velmora_generated_sources(${target} ${cc} ${h})
  target_link_libraries(${target} PUBLIC ${S_MESSAGES} velmora_rpc)
  # The plugin's output is held to our own warnings.
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS})
  # Compiled as the layer libraries are, so the schemas layer's precompiled
  # header (the standard library and protobuf's message headers) fits: a
  # stub file spends most of its time parsing those (a second of 3-4).
  if(VELMORA_PCH)
    target_precompile_headers(${target} REUSE_FROM velmora_schemas)
  endif()
endfunction()
