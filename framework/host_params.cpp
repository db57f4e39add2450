/*
 * Translates between what hosts use (indices, numeric ids, doubles, text) and the plug-in's float
 * parameters. The constructor checks the table and builds two sorted lists, one by host id and one
 * by address, which the lookups search by bisection. The setters and text conversions take an
 * index from such a lookup, refuse non-finite input, and clamp before narrowing to float. Indices
 * are not range-checked, so callers must pass one below size().
 */
#include "framework/host_params.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"

namespace fw {
namespace {

// A double from the host as a float inside the range: the conversion of a
// double beyond the float range is undefined, so clamp first.
float clamp_to_range(FloatRange range, double value) {
  // Both ends are floats, so rounding the clamped double to float cannot leave the range: 1e300
  // with a maximum of 10 gives 10.
  return static_cast<float>(
      korvel::clamp_nan(value, static_cast<double>(range.min), static_cast<double>(range.max)));
}

bool is_whole(float x) {
  // trunc leaves an infinity unchanged, so the comparison alone would call it whole.
  return std::isfinite(x) && std::trunc(x) == x;
}

}  // namespace

HostParamLayer::HostParamLayer(HostParamSet set)
    : owner_(std::move(set.owner)), entries_(std::move(set.entries)) {
  host_ids_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].param == nullptr)
      korvel::stop(korvel::format("host parameter `{}` has no parameter", entries_[i].id));
    const std::uint32_t id = host_id_from_string(entries_[i].id);
    if (id >= kReservedHostIdFirst)
      korvel::stop(korvel::format("host id of `{}` falls in the reserved block", entries_[i].id));
    host_ids_.push_back(id);
    by_host_id_.emplace_back(id, i);
    by_pointer_.emplace_back(entries_[i].param, i);
  }
  // Sorting puts equal ids side by side, so one pass over neighbours finds every clash. Two
  // entries with the same string id hash alike and are caught here too.
  std::sort(by_host_id_.begin(), by_host_id_.end());
  for (std::size_t i = 1; i < by_host_id_.size(); ++i) {
    if (by_host_id_[i].first == by_host_id_[i - 1].first)
      korvel::stop(korvel::format("parameters `{}` and `{}` share a host id",
                                  entries_[by_host_id_[i - 1].second].id,
                                  entries_[by_host_id_[i].second].id));
  }
  // std::less gives a total order even for pointers into unrelated objects, which the built-in <
  // does not promise. index_of must search with the same order.
  std::sort(by_pointer_.begin(), by_pointer_.end(),
            [](const auto& a, const auto& b) { return std::less<>()(a.first, b.first); });
}

bool HostParamLayer::is_stepped(std::size_t index) const {
  const FloatParam& p = param(index);
  // A range of 0 to 10 with step 1 is stepped; 0.5 to 10.5 with step 1 is not.
  return p.step() == 1.0f && is_whole(p.range().min) && is_whole(p.range().max);
}

std::optional<std::size_t> HostParamLayer::index_of_host_id(std::uint32_t host_id) const {
  const auto it = std::lower_bound(by_host_id_.begin(), by_host_id_.end(), host_id,
                                   [](const auto& e, std::uint32_t id) { return e.first < id; });
  // The search stops at the first id not below host_id, which may be the end or a larger id.
  if (it == by_host_id_.end() || it->first != host_id) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> HostParamLayer::index_of(const FloatParam* p) const {
  const auto it = std::lower_bound(
      by_pointer_.begin(), by_pointer_.end(), p,
      [](const auto& e, const FloatParam* q) { return std::less<>()(e.first, q); });
  if (it == by_pointer_.end() || it->first != p) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> HostParamLayer::index_of_id(std::string_view id) const {
  const auto index = index_of_host_id(host_id_from_string(id));
  // A different string can hash to a registered id, so the strings are compared before the index
  // counts as found.
  if (!index || entries_[*index].id != id) return std::nullopt;
  return index;
}

bool HostParamLayer::set_plain(std::size_t index, double plain) const {
  // Tested before clamping, which would otherwise turn an infinity into an end of the range.
  if (!std::isfinite(plain)) return false;
  FloatParam& p = param(index);
  return p.set_plain_on_grid(clamp_to_range(p.range(), plain));
}

bool HostParamLayer::set_normalized(std::size_t index, double normalized) const {
  if (!std::isfinite(normalized)) return false;
  return param(index).set_normalized(static_cast<float>(korvel::clamp01(normalized)));
}

bool HostParamLayer::set_modulation(std::size_t index, double plain_amount) const {
  if (!std::isfinite(plain_amount)) return false;
  FloatParam& p = param(index);
  // The amount becomes a fraction of the range: 12 in a range of -24 to 24 gives 12 / 48 = 0.25,
  // and 200 is bounded to 2. An empty range gives 0 instead of dividing by zero.
  const double span = static_cast<double>(p.range().max) - static_cast<double>(p.range().min);
  // An offset of more than the whole range saturates anyway; bound it so the
  // float conversion stays defined.
  const double offset = span > 0.0 ? korvel::clamp_nan(plain_amount / span, -2.0, 2.0) : 0.0;
  return p.set_modulation_offset(static_cast<float>(offset));
}

std::optional<std::string> HostParamLayer::value_text(std::size_t index, double plain) const {
  if (!std::isfinite(plain)) return std::nullopt;
  const FloatParam& p = param(index);
  // Snapped the same way as in set_plain, so the host shows the value the parameter would take.
  const float snapped = range_snap_to_grid(p.range(), p.step(), clamp_to_range(p.range(), plain));
  return korvel::shortest_text(snapped + 0.0f);  // + 0 turns -0 into 0
}

std::optional<double> HostParamLayer::value_from_text(std::size_t index,
                                                      std::string_view text) const {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars accepts no leading plus, so one is removed: "+5" reads as 5. "+-5" keeps its plus
  // and is refused.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "3 dB" is refused. from_chars also reads "inf" and
  // "nan", hence the finite test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value))
    return std::nullopt;
  const FloatParam& p = param(index);
  return range_snap_to_grid(p.range(), p.step(), clamp_to_range(p.range(), value));
}

float HostParamLayer::plain_of_normalized(std::size_t index, double normalized) const {
  const FloatParam& p = param(index);
  const float n = static_cast<float>(korvel::clamp01(normalized));
  // Several plain values share one normalised position; a host asking about
  // the parameter's own position means the parameter's own value.
  if (n == p.unmodulated_normalized_value()) return p.unmodulated_value();
  return p.preview_plain(n);
}

}  // namespace fw
