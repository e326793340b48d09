# Capture reading (pcapng and pcap files).
orvane_fuzzer(fuzz_capture SOURCES capture_fuzz.cpp DEPS orvane_capture)
