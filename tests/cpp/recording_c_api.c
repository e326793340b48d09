/* The recorder and playback families used from plain C11: record serialised frames with a
 * split every two frames, then play every file back. Returns 0 on success, or the number of
 * the first check that failed. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "orvane/orvane.h"

int recording_c_round_trip(const char* dir, const uint8_t* message, size_t length);

int recording_c_round_trip(const char* dir, const uint8_t* message, size_t length) {
  char base[1024];
  char file[1100];
  snprintf(base, sizeof base, "%s/c_run.orvn", dir);

  OrvaneRecorder* recorder = orvane_recorder_create(base, false, 2, 0, 0, 0, 0, 0, 4);
  if (recorder == NULL) return 1;
  int32_t expected[3] = {0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    if (orvane_recorder_record_frame(&recorder, message, length) != expected[i]) return 2;
  }
  if (orvane_recorder_frames_recorded(&recorder) != 3) return 3;
  if (orvane_recorder_split_count(&recorder) != 2) return 4;
  if (orvane_recorder_finalize(recorder) != 1) return 5;

  OrvanePlayback* playback = orvane_playback_create(false);
  if (playback == NULL) return 6;
  uint8_t* buffer = malloc(length);
  if (buffer == NULL) return 7;
  int frames = 0;
  for (int f = 0; f < 2; ++f) {
    snprintf(file, sizeof file, "%s/c_run.%03d.orvn", dir, f);
    if (!orvane_playback_open_file(&playback, file)) return 8;
    int32_t r;
    while ((r = orvane_playback_next_frame(&playback)) == 1) {
      if (orvane_playback_current_frame(&playback, buffer, length) != (int64_t)length) return 9;
      for (size_t k = 0; k < length; ++k) {
        if (buffer[k] != message[k]) return 10;
      }
      uint64_t index = 0;
      if (!orvane_playback_current_frame_index(&playback, &index)) return 11;
      ++frames;
    }
    if (r != 0) return 12;
  }
  free(buffer);
  orvane_playback_free(playback);
  return frames == 3 ? 0 : 13;
}
