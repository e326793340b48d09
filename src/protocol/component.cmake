orvane_component(protocol
  SOURCES protocol/crc.cpp protocol/packet.cpp protocol/sdl.cpp protocol/registers.cpp
  DEPS orvane_support)
