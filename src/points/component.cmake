orvane_component(points
  SOURCES points/point_group_handler.cpp points/points_state.cpp points/group_assembler.cpp
          points/points_client.cpp
  DEPS orvane_frame orvane_net orvane_support orvane_asio)

set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capi/points_c.cpp)
set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_DEPS orvane_points)
