orvane_component(net
  SOURCES net/socket_util.cpp net/datagram_batch.cpp net/udp_receiver.cpp net/udp_sender.cpp
  DEPS orvane_config orvane_support orvane_asio)

set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capi/udp_c.cpp)
set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_DEPS orvane_net)
