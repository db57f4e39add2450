// The process-wide caches of immutable tables that voice construction shares:
// a list of (parameter record, temperature, shared table) entries searched in
// insertion order, appended to and never emptied. A record matches by its
// equality (floating-point fields compared as numbers), the temperature by
// its bit pattern. The lock is held while a missing table is built, so
// concurrent builders of one key wait for one build and share it; tables are
// read afterwards without locks through their handles.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "korvel-core/base/numeric.hpp"

namespace korvel {

template <class Params, class Table, bool (*Eq)(const Params&, const Params&) = &Params::eq>
class TableCache {
 public:
  // The table for (params, temperature); `build(params, temperature)` makes
  // a missing one (a Table by value). Voice construction only. [main]
  template <class Build>
  std::shared_ptr<const Table> get(const Params& params, double temperature, Build&& build) {
    const std::uint64_t bits = bits_of(temperature);
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.temperature_bits == bits && Eq(e.params, params)) return e.table;
    }
    auto table = std::make_shared<const Table>(build(params, temperature));
    entries_.push_back(Entry{params, bits, table});
    return table;
  }

 private:
  struct Entry {
    Params params;
    std::uint64_t temperature_bits;
    std::shared_ptr<const Table> table;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace korvel
