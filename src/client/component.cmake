# The sensor client: configuration (more to come: client, handle, push destination).
find_package(nlohmann_json CONFIG REQUIRED GLOBAL)

orvane_component(client
  SOURCES
    client/config_json.cpp
    client/debug_form.cpp
    client/dsp_config.cpp
    client/elevation_interp_config.cpp
    client/float_text.cpp
    client/halvex_config.cpp
    client/push_destination.cpp
    client/rd_outlier_config.cpp
    client/receiver_config.cpp
    client/sdl_config.cpp
    client/spatial_filter_config.cpp
  DEPS orvane_support orvane_net orvane_sensor)
target_link_libraries(orvane_client PRIVATE nlohmann_json::nlohmann_json)

set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capi/config_c.cpp)
set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_DEPS orvane_client)
