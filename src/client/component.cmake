# The sensor client. Two libraries live here:
#  - orvane_config: HalvexConfig, its sections and the JSON reader. The pipeline stages are built
#    from it, so it depends on nothing above the UDP layer.
#  - orvane_client: the client itself and the sensor-control glue (push destination), built on
#    the pipeline and the sensor-control tasks.
find_package(nlohmann_json CONFIG REQUIRED GLOBAL)

orvane_component(config
  SOURCES
    client/config_json.cpp
    client/debug_form.cpp
    client/dsp_config.cpp
    client/elevation_interp_config.cpp
    client/float_text.cpp
    client/halvex_config.cpp
    client/rd_outlier_config.cpp
    client/receiver_config.cpp
    client/sdl_config.cpp
    client/spatial_filter_config.cpp
  DEPS orvane_support orvane_net)
target_link_libraries(orvane_config PRIVATE nlohmann_json::nlohmann_json)

orvane_component(client
  SOURCES
    client/halvex_client.cpp
    client/halvex_client_calibration.cpp
    client/halvex_client_handle.cpp
    client/push_destination.cpp
  DEPS orvane_config orvane_support orvane_net orvane_sensor orvane_pipeline orvane_points)
include(${CMAKE_CURRENT_LIST_DIR}/calibration.cmake)

set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capi/config_c.cpp
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/capi/client_c.cpp)
set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_DEPS orvane_config orvane_client)
