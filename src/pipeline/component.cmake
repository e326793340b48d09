orvane_component(pipeline
  SOURCES pipeline/mirror_velocity.cpp pipeline/point_generation.cpp
  DEPS orvane_sensor orvane_client)
