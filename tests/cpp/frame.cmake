orvane_test(frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp DEPS orvane_frame)
# The capnp tool reads and writes frames against our schema files as an independent check.
target_compile_definitions(frame_test PRIVATE
  ORVANE_SCHEMA_DIR="${PROJECT_SOURCE_DIR}/schema"
  ORVANE_CAPNP_TOOL="${CAPNP_EXECUTABLE}")
