# orvane_dds: frames and diagnostics as ROS 2 topics over Eclipse Cyclone DDS. Used by the
# orvane tool (publish, subscribe); not part of liborvane.so or the Python module.
#
# The ROS 2 message types are generated from dds/ros_types.idl by Cyclone's idlc into
# <build>/src/dds/ros_types.{c,h} (included as "dds/ros_types.h"). The generated C is compiled
# into its own small library, without the project's warnings (it is not our code).
find_package(CycloneDDS CONFIG REQUIRED)

idlc_generate(TARGET orvane_ros_types_idl
              FILES ${CMAKE_CURRENT_SOURCE_DIR}/dds/ros_types.idl
              BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
              DEFAULT_EXTENSIBILITY final)
add_library(orvane_ros_types STATIC)
target_link_libraries(orvane_ros_types PRIVATE orvane_ros_types_idl)
target_link_libraries(orvane_ros_types PUBLIC CycloneDDS::ddsc)
target_include_directories(orvane_ros_types SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})

orvane_component(dds
  SOURCES
    dds/diagnostics.cpp
    dds/domain.cpp
    dds/network.cpp
    dds/point_cloud.cpp
    dds/publisher.cpp
    dds/subscriber.cpp
  DEPS orvane_ros_types orvane_frame orvane_motion orvane_sensor orvane_pipeline orvane_support)
