// Semiconductor device equations shared by the circuit solver and the
// hand-written block solvers: transistor and junction parameter records with
// their temperature scaling, the Gummel-Poon transistor currents, the fast
// exponential and tanh behind the per-thread fast-math switch, a tanh with
// memory, and two small Newton solvers (a tanh-shaped pair, a tail-fed
// transistor pair). Everything is a pure function of its arguments apart from
// the per-thread flag and the caller-owned solver states; nothing allocates.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace korvel {

// ---------------------------------------------------------------------------
// Parameter records

struct ScaledBjt;

// Bipolar transistor, SPICE Gummel-Poon names and units. The current
// equations use the gains, saturation currents, VAF and IKF; the circuit
// builder turns RB, RE, RC into resistors and the capacitances and TF into
// charge elements.
struct BjtParams {
  double IS;    // transport saturation current, A
  double BF;    // ideal forward current gain
  double ISE;   // base-emitter leakage saturation current, A
  double NE;    // base-emitter leakage emission coefficient
  double VAF;   // forward Early voltage, V
  double IKF;   // forward high-injection knee current, A
  double BR;    // ideal reverse current gain
  double RB;    // base resistance, ohm
  double RE;    // emitter resistance, ohm
  double RC;    // collector resistance, ohm
  double CJE;   // base-emitter zero-bias depletion capacitance, F
  double VJE;   // base-emitter built-in potential, V
  double MJE;   // base-emitter grading exponent
  double CJC;   // base-collector zero-bias depletion capacitance, F
  double VJC;   // base-collector built-in potential, V
  double MJC;   // base-collector grading exponent
  double TF;    // forward transit time, s
  double XTI;   // saturation-current temperature exponent
  double XTB;   // gain temperature exponent
  double EG;    // band-gap energy, eV
  double TNOM;  // temperature at which the values hold, degrees C

  // The device at `celsius`. [any]
  ScaledBjt at_temperature(double celsius) const;

  // Field-by-field floating-point equality (0 equals -0, NaN equals nothing):
  // the key comparison of the process-wide table caches. [any]
  static bool eq(const BjtParams& a, const BjtParams& b);
};

// True when the `count` records of a and b are pairwise equal (BjtParams::eq).
bool device_blocks_eq(const BjtParams* a, const BjtParams* b, std::size_t count);

// A transistor at one temperature: thermal voltage, saturation currents and
// gains there. VAF is passed separately to every current operation.
struct ScaledBjt {
  double Vt;  // thermal voltage, V
  double IS;  // A
  double BF;
  double ISE;  // A
  double NE;
  double IKF;  // A
  double BR;
};

// Shichman-Hodges JFET with its gate junctions. RD and RS become resistors.
struct JfetParams {
  double VTO;     // threshold voltage, V
  double BETA;    // transconductance parameter, A/V^2
  double LAMBDA;  // channel-length modulation, 1/V
  double RD;      // drain resistance, ohm
  double RS;      // source resistance, ohm
  double CGS;     // gate-source zero-bias capacitance, F
  double CGD;     // gate-drain zero-bias capacitance, F
  double PB;      // gate junction potential, V
  double FC;      // forward-bias depletion coefficient
  double IS;      // gate junction saturation current, A
  double N;       // gate junction emission coefficient
};

struct ScaledDiode {
  double is;    // saturation current at the temperature, A
  double n_vt;  // emission coefficient times thermal voltage, V
};

struct DiodeParams {
  double IS;   // saturation current, A
  double N;    // emission coefficient
  double RS;   // series resistance, ohm (used by the contour solver)
  double EG;   // band gap, eV
  double XTI;  // saturation-current temperature exponent

  // The junction at `celsius`, referred to 298.15 K. [any]
  ScaledDiode at_temperature(double celsius) const;
};

// Thermal voltage at 25 degrees C, V.
inline constexpr double kThermalVoltage25 = 0.025692579120652998;

namespace detail {
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The fields every transistor set shares: VJE, VJC 0.75 V, MJE, MJC 0.33,
// XTI 3, XTB 1.5, EG 1.11 eV, TNOM 25 degrees C.
constexpr BjtParams transistor_set(double is, double bf, double ise, double ne, double vaf,
                                   double ikf, double br, double rb, double re, double rc,
                                   double cje, double cjc, double tf) {
  return BjtParams{is,   bf,   ise, ne,   vaf,  ikf, br,  rb,  re,   rc,  cje,
                   0.75, 0.33, cjc, 0.75, 0.33, tf,  3.0, 1.5, 1.11, 25.0};
}
}  // namespace detail

// The system's transistor sets. Blocks copy them into their construction
// records; every block that uses a set takes exactly these values.
inline constexpr BjtParams default_transistor_params = detail::transistor_set(
    5e-15, 212, 1e-14, 1.5, 100, 0.1, 4, 10, 0.5, 1, 4.5e-12, 3.5e-12, 4e-10);
inline constexpr BjtParams low_vaf_transistor_params =
    detail::transistor_set(5e-15, 200, 1e-14, 1.5, 60, 0.1, 4, 20, 0.5, 1, 6e-12, 5e-12, 6e-10);
inline constexpr BjtParams large_transistor_params =
    detail::transistor_set(1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 8e-12, 6e-10);
inline constexpr BjtParams large_fast_transistor_params =
    detail::transistor_set(1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 8e-12, 5e-10);
inline constexpr BjtParams high_beta_transistor_params =
    detail::transistor_set(5e-15, 420, 1e-14, 1.5, 100, 0.1, 4, 50, 0.5, 1, 5e-12, 3e-12, 4e-10);
inline constexpr BjtParams expo_pair_transistor_params = detail::transistor_set(
    9.3e-16, 110, 9.1e-13, 2, 64, detail::kInfinity, 1, 100, 2, 20, 1e-12, 1e-12, 2.8e-10);

inline constexpr JfetParams keyboard_jfet_params{-3.5,  5.1e-4, 0.005, 10,    10, 5e-12,
                                                 3e-12, 0.6,    0.5,   1e-14, 1.0};

inline constexpr DiodeParams low_gap_diode_params{1e-6, 1.5, 20, 0.67, 3};
inline constexpr DiodeParams high_gap_diode_params{7e-9, 1.9, 0.04, 1.11, 3};

// ---------------------------------------------------------------------------
// Fast exponential and tanh

namespace detail {
// Initial-exec TLS: inside the plug-in's shared object the default model
// would read the flag through a __tls_get_addr call at every use; the one
// byte fits the static TLS space the loader keeps for dlopen'ed objects.
extern constinit thread_local bool fast_math [[gnu::tls_model("initial-exec")]];
}  // namespace detail

// The calling thread's fast-math switch, false in a new thread. A voice block
// saves it, writes (quality != 0) for the length of its step and restores it.
// [any]
inline bool* fast_math_flag() {
  return &detail::fast_math;
}

// Sets the calling thread's flag for the lifetime of the scope and restores
// the previous value on every way out. [any]
class FastMathScope {
 public:
  explicit FastMathScope(bool on) : saved_(detail::fast_math) { detail::fast_math = on; }
  ~FastMathScope() { detail::fast_math = saved_; }
  FastMathScope(const FastMathScope&) = delete;
  FastMathScope& operator=(const FastMathScope&) = delete;

 private:
  bool saved_;
};

// exp(x) from a 64-entry table of 2^(j/64) and a degree-5 polynomial, within a
// few ulp. Outside |x| < 700 and for non-finite x it is the exact exp, so the
// range reduction never meets a value it cannot represent. [any]
inline double fast_exp(double x);

// tanh from a short series near 0 and the fast exponential elsewhere. [any]
inline double fast_tanh(double x);

// The same tanh with fast_exp whatever the calling thread's flag. [any]
inline double fast_tanh_unswitched(double x);

// fast_exp and fast_tanh_unswitched with the reciprocals of their constants
// multiplied instead of divided by: economy's forms, whose last bits may
// differ. [any]
inline double fast_exp_economy(double x);
inline double fast_tanh_economy(double x);

// The exponential of the device equations: fast_exp while the calling
// thread's flag is set, the exact exp otherwise. [any]
inline double exp_switched(double x);

// tanh with memory of the last exact evaluation: arguments within 0.01 of it
// take the addition formula with a short series, anchored at that point so
// errors do not accumulate. Zeros are a consistent start (tanh 0 = 0).
struct CachedTanh {
  double x = 0.0;  // argument of the last exact evaluation
  double t = 0.0;  // its tanh

  inline double eval(double arg);  // [any]
};

// State of one tanh_pair_solve site: the last solution (the next start value;
// a non-finite h starts afresh) and the tanh memory.
struct TanhSolveState {
  double h = 0.0;
  CachedTanh cache;
};

// ---------------------------------------------------------------------------
// Transistor currents

// Currents into the collector and the base of an NPN device (A) and their
// derivatives (S).
struct BjtCurrents {
  double dIc_dVbe;
  double dIc_dVbc;
  double dIb_dVbe;
  double dIb_dVbc;
  double Ic;
  double Ib;
};

// Gummel-Poon currents at the junction voltages vbe, vbc (V), NPN sense.
// Exponent arguments are capped at 80. [any]
BjtCurrents bjt_currents(const ScaledBjt& s, double vbe, double vbc, double vaf);

// The terms of bjt_currents that depend on the base-collector voltage alone,
// for solvers that hold it while the base-emitter voltage moves. Follows the
// calling thread's fast-math flag as bjt_currents does. [any]
struct BjtCollectorTerms {
  double vbc;
  double ebc;            // exp of the capped vbc / Vt
  double i_r;            // reverse current, A
  double q1;             // Early factor
  double gr;             // d i_r / d vbc, S
  double dqb_dvbc_half;  // q1^2 / VAF
};
BjtCollectorTerms bjt_collector_terms(const ScaledBjt& s, double vbc, double vaf);

// bjt_currents with the base-collector terms given: the same bits as
// bjt_currents(s, vbe, c.vbc, vaf). [any]
BjtCurrents bjt_currents_at(const ScaledBjt& s, double vbe, const BjtCollectorTerms& c);

// Collector and base currents (A) with the exact expm1 and no cap on the
// exponent arguments: the final currents of the dedicated stage solvers,
// which must not depend on the fast-math switch.
struct BjtTerminalCurrents {
  double Ic;
  double Ib;
};
BjtTerminalCurrents bjt_currents_exact(const ScaledBjt& s, double vbe, double vbc, double vaf);

// The base current of a transistor carrying collector current ic (A) with no
// reverse current, at base-collector voltage vbc. ic is clamped to at least
// 1e-30 A. [any]
double bjt_base_current(const ScaledBjt& s, double ic, double vbc, double vaf);

// d(bjt_base_current)/d(ic) at the same arguments. [any]
double bjt_base_current_slope(const ScaledBjt& s, double ic, double vbc, double vaf);

// ---------------------------------------------------------------------------
// Small Newton solvers

struct TanhPairSolution {
  double t;      // tanh(h/c) at the solution
  double dt_da;  // its derivative with respect to a
};

// Solves h + b*tanh(h/c) = a for h, starting from the state's last solution;
// at most 8 iterations, a miss is not reported. [any]
TanhPairSolution tanh_pair_solve(double a, double b, double c, TanhSolveState& state,
                                 double tolerance);

// A tail transistor whose collector feeds the common emitter node of two
// identical pair transistors at balance. Voltages in V, resistances in ohm;
// the external resistances add to the devices' own.
struct BjtPairNetwork {
  const ScaledBjt& tail;
  const BjtParams& tail_params;  // VAF, RB, RE, RC are read
  const ScaledBjt& pair;
  const BjtParams& pair_params;  // VAF, RB, RE are read
  double tail_base_voltage;
  double tail_base_resistance;
  double tail_emitter_voltage;
  double tail_emitter_resistance;
  double pair_base_voltage;
  double pair_vbc;  // fixed base-collector voltage of the pair transistors
  double pair_emitter_resistance;
  double tail_collector_resistance;
  bool pnp;  // source voltages enter with a negative sign
};

// Junction voltages of the network (V): the start values going in, the last
// iterate coming out.
struct BjtPairState {
  double vbe_tail;
  double vbc_tail;
  double vbe_pair;
};

struct BjtPairSolution {
  double vbe_tail;                // V
  double vbc_tail;                // V
  double vbe_pair;                // V
  double ic_tail;                 // A
  double ib_tail;                 // A
  double common_emitter_voltage;  // V
};

// Damped Newton solve of the bias network; returns the last iterate on
// exhausted iterations or a singular step, unreported. [any]
BjtPairSolution bjt_pair_solve(const BjtPairNetwork& network, BjtPairState& state,
                               std::uint64_t max_iterations);

}  // namespace korvel

// ---------------------------------------------------------------------------
// Inline definitions of the exponentials (called per junction and iteration)

namespace korvel {

namespace detail {
// 2^(j/64) for j = 0..63, each the correctly rounded double.
inline constexpr double kExp2Table[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0};
}  // namespace detail

namespace detail {
// fast_exp; with Reciprocal the polynomial multiplies by 1/6 and 1/120
// instead of dividing (economy's form: the last bits may differ).
template <bool Reciprocal>
inline double fast_exp_with(double x) {
  if (!(std::fabs(x) < 700.0)) return std::exp(x);             // also NaN and infinities
  constexpr double kShift = 6755399441055744.0;                // 1.5 * 2^52: rounds to an integer
  const double k = (x * 92.33248261689366 + kShift) - kShift;  // x * 64 / ln 2
  const double r = (x - k * 0.01083042468962958) - k * 6.619564634077006e-12;
  const double r2 = r * r;
  const double p =
      Reciprocal ? r + r2 * (0.5 + r * (1.0 / 6.0)) + (r2 * r2) * (1.0 / 24.0 + r * (1.0 / 120.0))
                 : r + r2 * (0.5 + r / 6.0) + (r2 * r2) * (1.0 / 24.0 + r / 120.0);
  const auto ki = static_cast<std::int64_t>(k);  // |k| < 2^16 for |x| < 700
  const double t = detail::kExp2Table[ki & 63];
  const double y = t * p + t;
  // Scale by 2^m, m = floor(k / 64), in the exponent field. The result stays
  // a normal double for |x| < 700.
  const std::int64_t m = ki >> 6;
  return std::bit_cast<double>(std::bit_cast<std::int64_t>(y) + (m << 52));
}
}  // namespace detail

inline double fast_exp(double x) {
  return detail::fast_exp_with<false>(x);
}

inline double fast_exp_economy(double x) {
  return detail::fast_exp_with<true>(x);
}

inline double exp_switched(double x) {
  return detail::fast_math ? fast_exp(x) : std::exp(x);
}

// The tanh helpers are inline: the filter and the VCA call them several times
// per sub-step, and out-of-line calls kept their independent evaluations from
// overlapping.
namespace detail {

// tanh(d) for |d| < 0.02 by its series to d^7.
inline double tanh_small(double d) {
  const double d2 = d * d;
  return d *
         (1.0 - d2 * (0.3333333333333333 - d2 * (0.13333333333333333 - 0.05396825396825397 * d2)));
}

template <double (*Exp)(double)>
inline double fast_tanh_with(double x) {
  const double a = std::fabs(x);
  double c;
  if (a < 0.02) {
    c = tanh_small(a);
  } else if (a > 20.0) {
    c = 1.0;
  } else {
    c = 1.0 - 2.0 / (Exp(2.0 * a) + 1.0);
  }
  return std::copysign(std::fabs(c), x);
}

}  // namespace detail

inline double fast_tanh(double x) {
  return detail::fast_tanh_with<exp_switched>(x);
}

inline double fast_tanh_unswitched(double x) {
  return detail::fast_tanh_with<fast_exp>(x);
}

inline double fast_tanh_economy(double x) {
  return detail::fast_tanh_with<fast_exp_economy>(x);
}

inline double CachedTanh::eval(double arg) {
  const double d = arg - x;
  if (std::fabs(d) < 0.01) {
    const double s = detail::tanh_small(d);
    return (s + t) / (s * t + 1.0);
  }
  const double result = detail::fast_math ? fast_tanh(arg) : std::tanh(arg);
  x = arg;
  t = result;
  return result;
}

}  // namespace korvel
