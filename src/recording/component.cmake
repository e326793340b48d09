orvane_component(recording
  SOURCES recording/data_log.cpp recording/file_io.cpp recording/output_path.cpp
          recording/playback.cpp recording/recorder.cpp recording/text.cpp
  DEPS orvane_frame orvane_support)
