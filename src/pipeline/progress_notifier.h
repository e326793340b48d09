// ProgressNotifier: a single-permit wake-up from the points pipeline to whoever paces itself on
// the stream (time synchronisation waits on it between frames). The pipeline raises the same
// notifier the time-sync task waits on, so this is the sensor-control type.
#pragma once

#include "sensor/progress_notifier.h"

namespace orvane::pipeline {

using ProgressNotifier = sensor::ProgressNotifier;

}  // namespace orvane::pipeline
