# Client configuration JSON (the strict reader behind HalvexConfig::from_json).
orvane_fuzzer(fuzz_config_json SOURCES config_json_fuzz.cpp DEPS orvane_config)
# Extreme values of every numeric setting, validated and built into the receive path.
orvane_fuzzer(fuzz_config_limits SOURCES config_limits_fuzz.cpp DEPS orvane_pipeline)
