# Frames, diagnostics and the sensor's transform as ROS 2 messages, in two libraries:
#
#  orvane_ros_messages  the messages (built from frames and client snapshots) and their CDR
#                       serialisation (dds/ros_cdr.h). It uses only the types Cyclone's idlc
#                       generates from dds/ros_types.idl (plain C structs, header only) and never
#                       links Cyclone DDS, so the MCAP writer, liborvane.so's neighbours and the
#                       Python module use it without a DDS library.
#  orvane_dds           the Cyclone DDS side: domain, publisher, subscriber. Used by the orvane
#                       tool (publish, subscribe); not part of liborvane.so or the Python module.
#
# The ROS 2 message types are generated from dds/ros_types.idl by Cyclone's idlc into
# <build>/src/dds/ros_types.{c,h} (included as "dds/ros_types.h"). The generated C (the type
# descriptors Cyclone needs) is compiled into its own small library, without the project's
# warnings (it is not our code).
find_package(CycloneDDS CONFIG REQUIRED)

idlc_generate(TARGET orvane_ros_types_idl
              FILES ${CMAKE_CURRENT_SOURCE_DIR}/dds/ros_types.idl
              BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
              DEFAULT_EXTENSIBILITY final)
add_library(orvane_ros_types STATIC)
target_link_libraries(orvane_ros_types PRIVATE orvane_ros_types_idl)
target_link_libraries(orvane_ros_types PUBLIC CycloneDDS::ddsc)
target_include_directories(orvane_ros_types SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})

orvane_component(ros_messages
  SOURCES
    dds/diagnostics.cpp
    dds/ego_velocity.cpp
    dds/merged_point_cloud.cpp
    dds/point_cloud.cpp
    dds/ros_cdr.cpp
    dds/ros_names.cpp
    dds/tf_message.cpp
  DEPS orvane_fleet orvane_frame orvane_motion orvane_sensor orvane_pipeline orvane_config orvane_support)
# The generated header and Cyclone's headers, without the library.
add_dependencies(orvane_ros_messages orvane_ros_types_idl)
get_target_property(orvane_cyclone_includes CycloneDDS::ddsc INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(orvane_ros_messages SYSTEM PUBLIC
  ${CMAKE_CURRENT_BINARY_DIR} ${orvane_cyclone_includes})

orvane_component(dds
  SOURCES
    dds/domain.cpp
    dds/fleet_publisher.cpp
    dds/network.cpp
    dds/publisher.cpp
    dds/raw_cdr.cpp
    dds/subscriber.cpp
  DEPS orvane_ros_messages orvane_ros_types orvane_fleet orvane_frame orvane_sensor orvane_pipeline
       orvane_support)
