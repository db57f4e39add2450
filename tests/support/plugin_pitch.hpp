// What pitch the plug-in's A4 should have: the circuit voice's own tuning
// (the engine with the drift forced off, or the voice alone) plus the drift
// of voice slot 0, worked out from the engine seed exactly as the engine
// draws it.
#pragma once

#include <cstddef>
#include <vector>

namespace korvel::test {

// A4 (note 69) held from sample 0 in POLY with `detune` 0 at `rate` Hz, the
// default sound otherwise: `samples` of the left output of the voice engine
// with the drift forced off (engine = true), or of a voice alone with the
// settings the engine sends it (engine = false).
std::vector<double> render_a4_without_drift(double rate, std::size_t samples, bool engine);

// The mean pitch offset (cents) that slot 0's drift gives oscillators 1 and
// 2 together over the voice samples [from, to) of a note started at 0.
double slot0_drift_cents(double rate, std::size_t from, std::size_t to);

// cents(f / reference).
double cents_between(double f, double reference);

}  // namespace korvel::test
