# The peak dump: a session that tees every raw peak of whole frames from the pipeline to a writer
# thread, and the CSV writer itself.
orvane_component(peakdump
  SOURCES peakdump/peak_dump_session.cpp peakdump/peaks_dumper.cpp
  DEPS orvane_pipeline orvane_sensor orvane_recording orvane_support orvane_asio)
