# One point of a frame or point group. The data section is 48 bytes, of which the first 42 hold
# the fields below; the in-memory point record mirrors that layout byte for byte.
@0xab5d30b7a422b38d;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("orvane::proto");

# Why a point is invalid. Only `success` marks a valid point.
enum DropReason {
  unset @0;                  # no reason recorded
  success @1;                # valid point
  noDetection @2;            # no usable detection on one of the ramps
  reserved3 @3;
  noNoiseEstimate @4;        # the sensor reported no noise estimate
  reserved5 @5;
  reserved6 @6;
  reserved7 @7;
  reserved8 @8;
  interpolationFailed @9;    # peak or elevation interpolation failed
  reserved10 @10;
  reserved11 @11;
  azimuthOutOfBounds @12;
  elevationOutOfBounds @13;
  belowSnrThreshold @14;
  reserved15 @15;
  outlier @16;               # rejected by the spatial outlier or single-point noise filter
  reserved17 @17;
  reserved18 @18;
  reserved19 @19;
  reserved20 @20;
  rejected @21;              # any other rejection
}

struct PointData {
  nanosecsSinceFrame @0 :UInt32;      # data byte 0
  pointIndex @1 :UInt32;              # data byte 4: bits 0-11 elevation, 12-27 azimuth index
  x @2 :Float32;                      # data byte 8, metres
  y @3 :Float32;                      # data byte 12
  z @4 :Float32;                      # data byte 16
  radialVel @5 :Float32;              # data byte 20, metres per second
  snrLinear @6 :Float32;              # data byte 24
  calibratedReflectance @7 :Float32;  # data byte 28
  noiseMeanEstimate @8 :Float32;      # data byte 32
  minRampSnr @9 :Float32;             # data byte 36
  dropReason @10 :DropReason;         # data byte 40
}
