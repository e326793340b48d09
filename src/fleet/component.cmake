# Several sensor clients on one runtime, and their frames merged into clouds in the parent frame.
orvane_component(fleet
  SOURCES fleet/fleet.cpp fleet/frame_merger.cpp fleet/pose_points.cpp
  DEPS orvane_client orvane_config orvane_frame orvane_pipeline orvane_support)
