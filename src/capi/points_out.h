// Points handed out to C (OrvanePoint): a client's frame, with or without its pose, and a merged
// cloud.
#pragma once

#include "config/pose_config.h"
#include "fleet/merged_cloud.h"
#include "frame/frame.h"
#include "orvane/orvane.h"

namespace orvane::capi {

// Every point of `frame` in its order, positions through `transform`, into out[0 .. n_points).
void write_points(const frame::OrvaneFrameWrapper& frame, const config::RigidTransform& transform,
                  OrvanePoint* out);
// Every point of `cloud` into out[0 .. size).
void write_points(const fleet::MergedCloud& cloud, OrvanePoint* out);

OrvanePointsInfo points_info(const frame::OrvaneFrameWrapper& frame);
OrvanePointsInfo points_info(const fleet::MergedCloud& cloud);

}  // namespace orvane::capi
