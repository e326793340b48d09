orvane_component(net
  SOURCES net/socket_util.cpp net/datagram_batch.cpp net/udp_receiver.cpp net/udp_sender.cpp
  DEPS orvane_config orvane_support orvane_asio)
