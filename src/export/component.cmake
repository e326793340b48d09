# orvane_export: frames as files other tools open: LAS 1.4 point clouds for mapping and survey
# tools, and MCAP (profile ros2: what Foxglove and `ros2 bag` read) with chunks compressed by zstd.
# The frames come from a recording or a capture (frame_source).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ORVANE_ZSTD REQUIRED IMPORTED_TARGET libzstd)

orvane_component(export
  SOURCES
    export/frame_source.cpp
    export/las_export.cpp
    export/las_writer.cpp
    export/mcap_export.cpp
    export/mcap_fleet.cpp
    export/mcap_frames.cpp
    export/mcap_recorder.cpp
    export/mcap_writer.cpp
    export/ros2_messages.cpp
  DEPS orvane_ros_messages orvane_fleet orvane_motion orvane_client orvane_capture orvane_recording
       orvane_frame orvane_config orvane_support)
target_link_libraries(orvane_export PRIVATE PkgConfig::ORVANE_ZSTD)
