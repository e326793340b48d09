// Runs a test body once on every vector instruction set this build has code for and this
// processor runs (Highway's targets: AVX3, AVX2, SSE4, ... on x86; NEON, SVE, ... on Arm), so that
// each dispatched path is checked and not only the best one. The body is traced with the
// target's name.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>
#include <hwy/targets.h>

namespace orvane::testing {

template <typename Body>
void for_each_vector_target(Body&& body) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  hwy::SetSupportedTargetsForTest(0);  // back to every target the processor runs
}

}  // namespace orvane::testing
