# 32 finished points as a point-stream device sends them: four blocks of eight, one point per
# acquisition channel.
@0xa96dbf0e871e0108;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("orvane::proto");

using import "header.capnp".OrvaneHeader;
using import "point.capnp".PointData;

struct PointGroupHeader {
  sequenceNumber @0 :UInt32;   # consecutive groups differ by one
  groupWord1 @1 :UInt32;       # carried, not interpreted
  groupWord2 @2 :UInt32;       # carried, not interpreted
}

struct DataBlock {
  point0 @0 :PointData;
  point1 @1 :PointData;
  point2 @2 :PointData;
  point3 @3 :PointData;
  point4 @4 :PointData;
  point5 @5 :PointData;
  point6 @6 :PointData;
  point7 @7 :PointData;
}

struct PointGroup {
  header @0 :OrvaneHeader;
  groupHeader @1 :PointGroupHeader;
  block0 @2 :DataBlock;
  block1 @3 :DataBlock;
  block2 @4 :DataBlock;
  block3 @5 :DataBlock;
}
