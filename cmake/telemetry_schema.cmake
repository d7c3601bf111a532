# The telemetry schema: src/core/storage/dashcam.proto compiled by protoc at build
# time into build/generated/core/storage/dashcam.pb.{h,cc}, part of korvo_core.
# The schema is compiled as "dashcam.proto" with its own folder as the import
# path: the embedded descriptor's file name (and so its bytes) depends on it.
set(KORVO_SCHEMA_DIR "${CMAKE_SOURCE_DIR}/src/core/storage")
set(KORVO_SCHEMA_OUT "${CMAKE_BINARY_DIR}/generated/core/storage")
file(MAKE_DIRECTORY "${KORVO_SCHEMA_OUT}")
add_custom_command(
  OUTPUT "${KORVO_SCHEMA_OUT}/dashcam.pb.h" "${KORVO_SCHEMA_OUT}/dashcam.pb.cc"
  COMMAND protobuf::protoc --proto_path=${KORVO_SCHEMA_DIR} --cpp_out=${KORVO_SCHEMA_OUT} dashcam.proto
  DEPENDS "${KORVO_SCHEMA_DIR}/dashcam.proto" protobuf::protoc
  COMMENT "Generating the telemetry schema code"
  VERBATIM)
set_source_files_properties("${KORVO_SCHEMA_OUT}/dashcam.pb.cc" PROPERTIES COMPILE_OPTIONS "-w")
target_sources(korvo_core PRIVATE "${KORVO_SCHEMA_OUT}/dashcam.pb.h" "${KORVO_SCHEMA_OUT}/dashcam.pb.cc")
