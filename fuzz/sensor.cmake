# SDL command validation, its datagram, and the SDL manager's confirmation protocol.
orvane_fuzzer(fuzz_sdl SOURCES sdl_fuzz.cpp DEPS orvane_sensor)
