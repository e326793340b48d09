# Frame and point-group parsing (frame log records, serialised frames, point-stream datagrams).
orvane_fuzzer(fuzz_frame SOURCES frame_fuzz.cpp DEPS orvane_frame)
