# The client configuration: HalvexConfig and every section of it, their validation, the strict
# JSON reader and the debug form. The pipeline stages, the sensor-control tasks and both faces are
# built from it, so it depends on nothing above the support library.
find_package(nlohmann_json CONFIG REQUIRED GLOBAL)

orvane_component(config
  SOURCES
    config/config_json.cpp
    config/config_keys.cpp
    config/debug_form.cpp
    config/dsp_config.cpp
    config/elevation_interp_config.cpp
    config/float_text.cpp
    config/motion_config.cpp
    config/halvex_config.cpp
    config/pose_config.cpp
    config/rd_outlier_config.cpp
    config/receiver_config.cpp
    config/sdl_config.cpp
    config/spatial_filter_config.cpp
  DEPS orvane_support)
target_link_libraries(orvane_config PRIVATE nlohmann_json::nlohmann_json)
