# Header shared by frames and point groups: message kind, frame index, time stamp, device
# identity and the versions of the producer's schema, library, firmware and FPGA design.
@0xe7e93c86fc19e6d9;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("orvane::proto");

enum MessageType {
  unknown @0;
  pointGroup @1;
  orvaneFrame @2;
  heartbeat @3;
}

struct Timestamp {
  seconds @0 :Int64;       # whole seconds since the Unix epoch
  nanoseconds @1 :Int32;   # sub-second part, 0 to 999,999,999
}

struct OrvaneVersion {
  major @0 :UInt8;
  minor @1 :UInt8;
  patch @2 :UInt8;
  releaseInfo @3 :UInt8;   # versionKind * 16 + releaseTag
}

struct OrvaneHeader {
  messageType @0 :MessageType;   # data byte 0
  deviceType @1 :Int8;           # data byte 2: -1 SIM, 0 unknown, 1 TWK, 2 KVB, 3 HVX
  frameIndex @2 :UInt32;         # data byte 4
  deviceNumber @3 :UInt16;       # data byte 8
  timestamp @4 :Timestamp;
  protoVersion @5 :OrvaneVersion;
  apiVersion @6 :OrvaneVersion;
  firmwareVersion @7 :OrvaneVersion;
  hdlVersion @8 :OrvaneVersion;
}
