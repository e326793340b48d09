orvane_component(points
  SOURCES points/point_group_handler.cpp points/points_state.cpp points/group_assembler.cpp
          points/points_client.cpp
  DEPS orvane_frame orvane_net orvane_support orvane_asio)
