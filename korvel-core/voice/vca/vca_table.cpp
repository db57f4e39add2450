// The VCA's operating-point table and the process-wide caches of the table
// and of the trim.
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/table_cache.hpp"
#include "korvel-core/voice/common/build_slices.hpp"
#include "korvel-core/voice/vca/vca.hpp"

namespace korvel {

namespace {

// The 37 doubles of the construction record, in order.
std::array<double, 37> key_values(const VcaParams& p) {
  return {p.r_in,       p.c_in,    p.r_in_shunt,   p.r_load1,    p.r_trim1,   p.trim1,
          p.r_load2,    p.r_trim2, p.trim2,        p.r_c1,       p.r_b1,      p.r_e1,
          p.r_e1_neg,   p.r_c2,    p.r_b2,         p.r_e2,       p.r_e2_neg,  p.r_src,
          p.v_src,      p.r_comp,  p.c_comp,       p.r_e3,       p.r_e3_pair, p.r_load3,
          p.r_out_node, p.c_out,   p.r_out_series, p.r_out_load, p.r_top,     p.c_top,
          p.r_s1,       p.r_s2,    p.r_s3,         p.r_bottom,   p.c_bottom,  p.v_pos,
          p.v_neg};
}

// Floating-point equality of every value: a value that is not a number
// never matches.
bool same_params(const VcaParams& a, const VcaParams& b) {
  const std::array<double, 37> av = key_values(a);
  const std::array<double, 37> bv = key_values(b);
  for (std::size_t i = 0; i < av.size(); ++i) {
    if (!(av[i] == bv[i])) return false;
  }
  return BjtParams::eq(a.pair_model, b.pair_model) && BjtParams::eq(a.output_model, b.output_model);
}

// The 24 tabulated values of the record's live operating point.
std::array<double, 24> tabulated(const Vca& v) {
  const VcaOperatingPoint op = v.live_operating_point();
  std::array<double, 24> out{op.ia, op.ib, op.ic, op.vs2, op.bias_node};
  for (std::size_t k = 0; k < 3; ++k) {
    const VcaOperatingPoint::Stage& s = op.stage[k];
    out[5 + 5 * k] = s.alpha;
    out[6 + 5 * k] = s.base_current;
    out[7 + 5 * k] = s.s;
    out[8 + 5 * k] = s.nvt;
    out[9 + 5 * k] = s.vt;
  }
  out[20] = v.i4;
  out[21] = v.i1;
  out[22] = v.i2;
  out[23] = v.i3;
  return out;
}

// Derivatives of the tabulated values by the bias voltages: the operating
// point solved again on a copy with the voltages moved by the steps.
std::array<double, 24> sensitivities(const Vca& aux, double x, const std::array<double, 24>& values,
                                     double step_top, double step_bias) {
  Vca moved = aux;
  moved.top_drop += step_top;
  moved.bias_node += step_bias;
  moved.solve_operating_point(x);
  const std::array<double, 24> m = tabulated(moved);
  std::array<double, 24> d;
  for (std::size_t k = 0; k < 24; ++k) d[k] = (m[k] - values[k]) / 1e-4;
  return d;
}

// One grid point's values: the bias string settled at x, starting from the
// state the previous point left; `aux` keeps the settled record for the
// point's sensitivities.
VcaTableEntry settled_point(Vca& aux, double x) {
  for (int pass = 0; pass < kVcaSettlePasses; ++pass) {
    const double top = aux.top_drop;
    const double bias = aux.bias_node;
    aux.solve_operating_point(x);
    aux.settle_bias_string();
    if (std::fabs(aux.top_drop - top) + std::fabs(aux.bias_node - bias) < 1e-9) break;
  }
  aux.solve_operating_point(x);
  VcaTableEntry e;
  e.values = tabulated(aux);
  e.top_drop = aux.top_drop;
  e.bias_node = aux.bias_node;
  return e;
}

void add_sensitivities(const Vca& settled, double x, VcaTableEntry& e) {
  e.d_top_drop = sensitivities(settled, x, e.values, 1e-4, 0);
  e.d_bias_node = sensitivities(settled, x, e.values, 0, 1e-4);
}

// The grid's control voltage of each point, in table order.
double grid_x(std::size_t n) {
  if (n < kVcaGrid1) return static_cast<double>(n) * 10 / 200 - 1;
  return static_cast<double>((n - kVcaGrid1) % kVcaGrid2Controls) * 10 / 100 - 1;
}

// The points are settled one after another, each from the state the last
// left; the sensitivities of a settled point need only its own record, so
// `workers` threads compute them beside the chain from the records it
// publishes (none: the chain computes them itself).
VcaTable build_table(const VcaParams& params, double temperature, std::size_t workers) {
  FastMathScope exact(false);
  constexpr std::size_t kPoints = kVcaGrid1 + kVcaGrid2Sources * kVcaGrid2Controls;
  constexpr std::size_t kPublishBatch = 16;
  std::vector<VcaTableEntry> entries(kPoints);
  // Each settled record lives from its publication until its worker is done
  // with it.
  std::vector<std::unique_ptr<const Vca>> settled(workers > 0 ? kPoints : 0);
  std::mutex mutex;
  std::condition_variable published_cv;
  std::size_t published = 0;
  bool chain_failed = false;  // the workers stop waiting for points
  std::atomic<std::size_t> next{0};

  auto chain = [&] {
    Vca aux(params, 48000, -1);
    aux.temperature = temperature;
    for (std::size_t n = 0; n < kPoints; ++n) {
      if (n == kVcaGrid1) aux.params.r_src = 0;
      if (n >= kVcaGrid1) {
        const std::size_t d = (n - kVcaGrid1) / kVcaGrid2Controls;
        aux.params.v_src = static_cast<double>(d) * 12 / 120 - 1;
      }
      entries[n] = settled_point(aux, grid_x(n));
      if (workers == 0) {
        add_sensitivities(aux, grid_x(n), entries[n]);
        continue;
      }
      settled[n] = std::make_unique<const Vca>(aux);
      // Published in batches: a wake-up per point would cost the chain more
      // than the workers gain.
      if ((n + 1) % kPublishBatch == 0 || n + 1 == kPoints) {
        {
          const std::lock_guard lock(mutex);
          published = n + 1;
        }
        published_cv.notify_all();
      }
    }
  };
  // Each worker takes the next point not yet taken, waits for the chain to
  // publish it and releases its record when done.
  auto worker = [&](std::size_t, std::size_t) {
    FastMathScope exact_here(false);
    for (std::size_t n = next++; n < kPoints; n = next++) {
      {
        std::unique_lock lock(mutex);
        published_cv.wait(lock, [&] { return published > n || chain_failed; });
        if (published <= n) return;
      }
      add_sensitivities(*settled[n], grid_x(n), entries[n]);
      settled[n].reset();
    }
  };
  if (workers == 0) {
    chain();
  } else {
    // A failing chain (an allocation) releases the workers and is rethrown
    // once every thread has ended.
    std::exception_ptr chain_error;
    const auto guarded_chain = [&]() noexcept {
      try {
        chain();
      } catch (...) {
        chain_error = std::current_exception();
        {
          const std::lock_guard lock(mutex);
          chain_failed = true;
        }
        published_cv.notify_all();
      }
    };
    std::thread chain_thread;
    try {
      chain_thread = std::thread(guarded_chain);
    } catch (const std::system_error&) {
      guarded_chain();  // the records all published before any worker starts
    }
    std::exception_ptr worker_error;
    try {
      run_in_slices(workers, workers, worker);
    } catch (...) {
      worker_error = std::current_exception();
    }
    if (chain_thread.joinable()) chain_thread.join();
    if (chain_error) std::rethrow_exception(chain_error);
    if (worker_error) std::rethrow_exception(worker_error);
  }

  VcaTable table;
  table.grid1.assign(entries.begin(), entries.begin() + kVcaGrid1);
  table.grid2.assign(entries.begin() + kVcaGrid1, entries.end());
  table.grid1_steps.resize(kVcaGrid1 - 1);
  for (std::size_t i = 0; i + 1 < kVcaGrid1; ++i) {
    const VcaTableEntry& a = table.grid1[i];
    const VcaTableEntry& b = table.grid1[i + 1];
    VcaTableEntry& d = table.grid1_steps[i];
    for (std::size_t k = 0; k < 24; ++k) {
      d.values[k] = b.values[k] - a.values[k];
      d.d_top_drop[k] = b.d_top_drop[k] - a.d_top_drop[k];
      d.d_bias_node[k] = b.d_bias_node[k] - a.d_bias_node[k];
    }
    d.top_drop = b.top_drop - a.top_drop;
    d.bias_node = b.bias_node - a.bias_node;
  }
  return table;
}

}  // namespace

std::shared_ptr<const VcaTable> vca_table_build(const VcaParams& params, double temperature,
                                                std::size_t workers) {
  return std::make_shared<const VcaTable>(build_table(params, temperature, workers));
}

VcaParams vca_trimmed(const VcaParams& params) {
  struct Trimmed {
    VcaParams untrimmed, trimmed;
  };
  static std::mutex mutex;
  static std::vector<Trimmed> entries;  // appended to, never emptied
  // Held for the trim too: concurrent builders wait for one trim.
  const std::lock_guard lock(mutex);
  for (const Trimmed& e : entries) {
    if (same_params(e.untrimmed, params)) return e.trimmed;
  }
  entries.push_back(Trimmed{params, Vca::trim(params)});
  return entries.back().trimmed;
}

void vca_table(Vca& vca) {
  // Held for the build too: concurrent builders wait for one build.
  static TableCache<VcaParams, VcaTable, same_params> cache;
  vca.table = cache.get(vca.params, vca.temperature, [](const VcaParams& p, double t) {
    return build_table(p, t, build_slices() > 2 ? 2 : 1);
  });
}

}  // namespace korvel
