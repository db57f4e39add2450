// Economy's Newton correction (vcf_terms.hpp): its 2x2 solve in phi and iota
// keeps the plain rule's bits while the system is regular and takes a
// pivoted elimination's answer where the determinant vanishes, and the lane
// form of the whole correction gives each lane its scalar bits, singular
// lanes beside regular ones.
#include "korvel-core/voice/vcf/vcf_terms.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/common/tan_economy.hpp"
#include "tests/support/vcf_voice_filter.hpp"

namespace korvel {
namespace {

using lanes::L;
using lanes::V;

bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// m_pp phi - m_pi iota = a_phi, -m_ip phi + m_ii iota = a_iota.
struct PairCase {
  const char* name;
  double m_pp, m_pi, m_ip, m_ii, a_phi, a_iota;
  bool singular;
  double phi, iota;  // expected where singular
  bool consistent;   // the singular system has solutions
};

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

constexpr PairCase kPairCases[] = {
    {"regular", 1.25, 0.3, -0.7, 0.9, 0.125, -2.5, false, 0, 0, true},
    {"regular, tiny determinant", 1.0, 1.0, 1.0, 1.0 + 0x1p-52, 3.0, 1.0, false, 0, 0, true},
    {"regular, negative", -3.0, 2.0, 5.0, 7.0, 1e-9, 4e-3, false, 0, 0, true},
    // Rows proportional; phi's pivot in its own row, then in iota's.
    {"singular, pivot in phi's row", 2.0, 1.0, 0.5, 0.25, 3.0, -0.75, true, 1.5, 0.0, true},
    {"singular, pivot in iota's row", 0.5, 0.25, 2.0, 1.0, -0.75, 3.0, true, -1.5, 0.0, true},
    {"singular, equal pivots", 1.0, -1.0, -1.0, 1.0, 2.0, 2.0, true, 2.0, 0.0, true},
    // phi's column 0: iota from the row with the larger coefficient.
    {"phi absent, iota from its row", 0.0, 0.5, 0.0, 4.0, -0.25, 2.0, true, 0.0, 0.5, true},
    {"phi absent, iota from phi's row", 0.0, 0.5, 0.0, 0.0, 1.0, 0.0, true, 0.0, -2.0, true},
    {"all zero", 0.0, 0.0, 0.0, 0.0, 1.0, 2.0, true, 0.0, 0.0, false},
};

TEST(EcoSolvePair, RegularKeepsThePlainRuleAndSingularTakesThePivotedAnswer) {
  for (const PairCase& c : kPairCases) {
    SCOPED_TRACE(c.name);
    double phi = 0, iota = 0;
    eco_solve_pair(c.m_pp, c.m_pi, c.m_ip, c.m_ii, c.a_phi, c.a_iota, phi, iota);
    if (!c.singular) {
      // The plain rule, as the correction computed it before the guard.
      const double inv_det = 1.0 / (c.m_pp * c.m_ii - c.m_pi * c.m_ip);
      EXPECT_TRUE(same(phi, (c.a_phi * c.m_ii + c.m_pi * c.a_iota) * inv_det)) << phi;
      EXPECT_TRUE(same(iota, (c.m_pp * c.a_iota + c.m_ip * c.a_phi) * inv_det)) << iota;
      continue;
    }
    EXPECT_TRUE(same(phi, c.phi)) << phi;
    EXPECT_TRUE(same(iota, c.iota)) << iota;
    // A consistent singular system: the answer satisfies both rows.
    if (c.consistent) {
      EXPECT_EQ(c.m_pp * phi - c.m_pi * iota, c.a_phi);
      EXPECT_EQ(-c.m_ip * phi + c.m_ii * iota, c.a_iota);
    }
  }
  // A NaN stays NaN (the Newton step must not converge on it).
  double phi = 0, iota = 0;
  eco_solve_pair(kNan, 1.0, 1.0, 1.0, 1.0, 1.0, phi, iota);
  EXPECT_TRUE(std::isnan(phi) && std::isnan(iota));
}

// A filter's economy terms and its evaluation at its state after some
// samples of a sawtooth, the Newton residual of a first guess.
struct Fixture {
  EcoTerms<double> terms;
  EcoEval<double> eval;
  LadderState r;
};

Fixture filter_fixture(double emphasis) {
  Vcf f = test::voice_filter(48000, Quality::Economy, emphasis);
  for (int n = 0; n < 300; ++n) {
    f.tick(((n % 100) / 50.0 - 1) * 4e-4, test::kMixerConductance, 3e-5);
  }
  Fixture x{f.sample_terms, {}, {}};
  x.terms.u = 1e-4;
  const FastMathScope fast(true);
  eco_eval<double, ScalarEcoOps>(x.terms, f.state, x.eval);
  for (std::size_t i = 0; i < kLadderStates; ++i) {
    x.r[i] = 1e-3 * static_cast<double>(i + 1) * (i % 2 == 0 ? 1 : -1);
  }
  return x;
}

// The terms changed so that the 2x2 system has the given entries: with the
// input pair's slope g0 at 0, m_pp = 1 - b_phi, m_pi = c_phi, m_ip = b_iota
// and m_ii = 1 - c_iota.
Fixture singular(Fixture x, double m_pp, double m_pi, double m_ip, double m_ii) {
  x.eval.jacobian.g0 = 0;
  x.terms.b_phi = 1 - m_pp;
  x.terms.c_phi = m_pi;
  x.terms.b_iota = m_ip;
  x.terms.c_iota = 1 - m_ii;
  return x;
}

// Lane l of the result holds the members of structs[l]: structs of doubles
// only, whose lane form holds the same members as vectors.
template <class Lanes, class Scalar>
Lanes in_lanes(const std::array<const Scalar*, L>& structs) {
  static_assert(sizeof(Lanes) == L * sizeof(Scalar));
  constexpr std::size_t n = sizeof(Scalar) / sizeof(double);
  Lanes out;
  auto* v = reinterpret_cast<V*>(&out);
  for (std::size_t m = 0; m < n; ++m) {
    for (std::size_t l = 0; l < L; ++l) v[m][l] = reinterpret_cast<const double*>(structs[l])[m];
  }
  return out;
}

bool finite(const EcoCorrection<double>& c) {
  bool ok = std::isfinite(c.output);
  for (std::size_t i = 0; i < kLadderStates; ++i) {
    ok = ok && std::isfinite(c.delta[i]) && std::isfinite(c.rates[i]);
  }
  return ok;
}

TEST(EcoCorrect, SingularSystemsGiveFiniteCorrectionsAndLanesTheirScalarBits) {
  const Fixture base = filter_fixture(0.7);
  const std::array<Fixture, 6> cases = {
      base,
      singular(base, 2.0, 1.0, 0.5, 0.25),
      singular(base, 0.5, 0.25, 2.0, 1.0),
      singular(base, 0.0, 0.5, 0.0, 4.0),
      singular(base, 0.0, 0.0, 0.0, 0.0),
      filter_fixture(0.0),
  };
  std::array<EcoCorrection<double>, cases.size()> scalar;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    eco_correct(cases[k].terms, cases[k].eval, cases[k].r, scalar[k]);
    EXPECT_TRUE(finite(scalar[k])) << "case " << k;
  }
  // The regular case with the guard's branch taken in other lanes.
  const std::array<std::array<std::size_t, L>, 3> groups = {
      {{0, 1, 2, 3}, {4, 0, 5, 1}, {5, 0, 0, 5}}};
  for (const auto& group : groups) {
    std::array<const EcoTerms<double>*, L> t;
    std::array<const EcoEval<double>*, L> ev;
    std::array<const LadderState*, L> r;
    for (std::size_t l = 0; l < L; ++l) {
      t[l] = &cases[group[l]].terms;
      ev[l] = &cases[group[l]].eval;
      r[l] = &cases[group[l]].r;
    }
    EcoCorrection<V> c;
    eco_correct(in_lanes<EcoTerms<V>>(t), in_lanes<EcoEval<V>>(ev),
                in_lanes<std::array<V, kLadderStates>>(r), c);
    for (std::size_t l = 0; l < L; ++l) {
      const EcoCorrection<double>& s = scalar[group[l]];
      EXPECT_TRUE(same(c.output[l], s.output)) << "case " << group[l] << " in lane " << l;
      for (std::size_t i = 0; i < kLadderStates; ++i) {
        EXPECT_TRUE(same(c.delta[i][l], s.delta[i]) && same(c.rates[i][l], s.rates[i]))
            << "case " << group[l] << " in lane " << l << ", state " << i;
      }
    }
  }
}

// The lane forms of the lanes' front against their scalar forms, bit for
// bit: tan(x) / x over its range and either side of the switch to the
// sine form, the prewarp's argument (NaN corners, corners above the limit,
// either clamp), and the NaN-ignoring min and max (NaNs, signed zeros,
// infinities).
TEST(EcoLaneForms, TangentPrewarpArgumentAndNanMinMaxGiveTheScalarBits) {
  for (int i = 0; i < 4000; ++i) {
    // x from 1e-9 to 1.5 logarithmically, then steps across 0.785.
    const std::array<double, L> x = {1e-9 * std::pow(1.5e9, i / 3999.0), 0.785 + (i - 2000) * 1e-7,
                                     std::nextafter(0.785, i % 2 ? 1.0 : 0.0), 1.5 - i * 1e-4};
    V v;
    for (std::size_t l = 0; l < L; ++l) v[l] = x[l];
    ASSERT_TRUE(lanes::all_of(lanes::tan_over_x_in_range(v)));
    const V t = lanes::tan_over_x_economy_lanes(v);
    for (std::size_t l = 0; l < L; ++l) {
      ASSERT_TRUE(same(t[l], tan_over_x_economy(x[l]))) << x[l];
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  const std::array<double, 8> values = {kNan, 0.0, -0.0, 1.0, -2.5, inf, -inf, 1e-300};
  for (const double a : values) {
    for (const double b : values) {
      const V va = {a, a, a, a}, vb = {b, b, b, b};
      EXPECT_TRUE(same(lanes::nan_min(va, vb)[0], nan_min(a, b)) || std::isnan(nan_min(a, b)))
          << a << " " << b;
      EXPECT_TRUE(same(lanes::nan_max(va, vb)[0], nan_max(a, b)) || std::isnan(nan_max(a, b)))
          << a << " " << b;
      EXPECT_TRUE(same(lanes::clamp_nan(va, -1.0, b)[0], clamp_nan(a, -1.0, b)) || b < -1.0 ||
                  b != b)
          << a << " " << b;
    }
  }
  // Stage current, capacitance and thermal voltage of the first stage, the
  // limit (Hz) and the sub-step (s).
  struct Corner {
    double current, capacitance, vt, limit, step;
  };
  const Corner corners[] = {
      {1e-4, 7e-8, 0.026, 16000, 1.0 / 96000},  {1e-9, 7e-8, 0.026, 16000, 1.0 / 96000},
      {0.01, 7e-8, 0.026, 16000, 1.0 / 96000},  {kNan, 7e-8, 0.026, 16000, 1.0 / 96000},
      {1e-4, 7e-8, 0.026, 1e9, 1.0 / 96000},    {1e-4, 0.0, 0.026, 16000, 1.0 / 96000},
      {1e-20, 7e-8, 0.026, 16000, 1.0 / 96000}, {-1e-4, 7e-8, 0.026, 16000, 1.0 / 88200},
  };
  for (const Corner& c : corners) {
    const V x = prewarp_argument(lanes::splat(c.current), lanes::splat(c.capacitance),
                                 lanes::splat(c.vt), lanes::splat(c.limit), lanes::splat(c.step));
    EXPECT_TRUE(same(x[0], prewarp_argument(c.current, c.capacitance, c.vt, c.limit, c.step)))
        << c.current << " " << c.capacitance << " " << c.limit;
  }
}

}  // namespace
}  // namespace korvel
