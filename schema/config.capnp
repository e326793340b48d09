# The sensor configuration in force for a frame.
@0x82c816f1c4fa8f23;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("orvane::proto");

struct OrvaneSdlConfig {
  fullConfig @0 :Text;   # UTF-8, may be empty
}
