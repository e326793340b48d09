// The per-ramp point arithmetic on all channels at once: process_peak and reflectance_to_db
// (point_generation.h) for up to sixteen peaks or points, with vector instructions chosen at run
// time for the processor (Highway: AVX2, AVX-512, NEON, SVE, ...).
//
// Lane for lane the same single-precision operations in the same order as the scalar functions,
// which stay as the reference. Only a logarithm or exponential may, very rarely, round to the
// neighbouring float where the C library's does not (tests/cpp/pipeline_vector_test.cpp).
#pragma once

#include <cstddef>

#include "pipeline/dsp/point_generation.h"
#include "protocol/payloads.h"

namespace orvane::pipeline {

inline constexpr size_t kMaxLanes = 16;

// process_peak on n ≤ 16 peaks (a ramp's eight channels, or the sixteen of an up/down pair).
void process_peaks(const protocol::PeakRecord* raw, size_t n, const DspParams& params,
                   ProcessedPeak* out);

// process_peak on the eight peaks of `up` into out[0 … 7] and those of `down` into out[8 … 15],
// read straight from the messages' bytes; a missing ramp leaves its eight outputs untouched.
void process_ramp_peaks(const protocol::PeaksMessage* up, const protocol::PeaksMessage* down,
                        const DspParams& params, ProcessedPeak* out);

// reflectance_to_db on n ≤ 16 points.
void reflectance_to_db(InternalPoint* points, size_t n);

// For tests: while on, process_peaks and the batched reflectance_to_db run the scalar reference
// functions lane by lane instead, and the spatial filter judges its points sample by sample, so
// that a whole pipeline's output can be compared both ways.
void use_scalar_reference(bool on);
bool scalar_reference_used();

// The instruction set the vector arithmetic runs on here ("AVX3", "AVX2", "SSE4", "NEON", ...).
const char* simd_target_name();

}  // namespace orvane::pipeline
