# Cap'n Proto code generated from schema/*.capnp into the build tree; included as
# "schema/<file>.capnp.h". Compiled without the project's warnings (it is not our code).
set(CAPNPC_SRC_PREFIX ${PROJECT_SOURCE_DIR})
set(CAPNPC_OUTPUT_DIR ${PROJECT_BINARY_DIR}/generated)
# capnp writes into this directory but does not create it: a build of a single target (say
# `--target soak`) in a fresh build tree would otherwise fail.
file(MAKE_DIRECTORY ${CAPNPC_OUTPUT_DIR})
capnp_generate_cpp(orvane_schema_srcs orvane_schema_hdrs
  ${PROJECT_SOURCE_DIR}/schema/header.capnp
  ${PROJECT_SOURCE_DIR}/schema/point.capnp
  ${PROJECT_SOURCE_DIR}/schema/point_group.capnp
  ${PROJECT_SOURCE_DIR}/schema/config.capnp
  ${PROJECT_SOURCE_DIR}/schema/orvane_frame.capnp)
unset(CAPNPC_SRC_PREFIX)
unset(CAPNPC_OUTPUT_DIR)
add_library(orvane_schema STATIC ${orvane_schema_srcs} ${orvane_schema_hdrs})
target_include_directories(orvane_schema SYSTEM PUBLIC ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(orvane_schema PUBLIC CapnProto::capnp)

orvane_component(frame
  SOURCES frame/capnp_wrapper.cpp frame/header.cpp frame/point.cpp frame/point_group.cpp
          frame/frame.cpp frame/test_frame.cpp
  DEPS orvane_support orvane_schema)
