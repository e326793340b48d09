# One complete frame: header, configuration text and every point in the order produced.
@0xbe90b09deb87b767;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("orvane::proto");

using import "header.capnp".OrvaneHeader;
using import "config.capnp".OrvaneSdlConfig;
using import "point.capnp".PointData;

struct OrvaneFrame {
  header @0 :OrvaneHeader;
  config @1 :OrvaneSdlConfig;
  points @2 :List(PointData);
}
