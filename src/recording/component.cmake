orvane_component(recording
  SOURCES recording/data_log.cpp recording/file_io.cpp recording/output_path.cpp
          recording/playback.cpp recording/recorder.cpp recording/text.cpp
  DEPS orvane_frame orvane_support)

set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/capi/recorder_c.cpp ${CMAKE_CURRENT_SOURCE_DIR}/capi/playback_c.cpp)
set_property(GLOBAL APPEND PROPERTY ORVANE_CAPI_DEPS orvane_recording)
