# Exports of frames to files that other tools open: LAS 1.4 point clouds. The frames come from a
# recording or a capture (frame_source).
orvane_component(export
  SOURCES
    export/frame_source.cpp
    export/las_export.cpp
    export/las_writer.cpp
  DEPS orvane_frame orvane_recording orvane_client orvane_config orvane_support)
