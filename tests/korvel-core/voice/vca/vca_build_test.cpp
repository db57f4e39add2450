// The long builds of a voice's first construction split over threads: the
// slices cover their range once, and every table built side by side, and the
// cached trim, come out bit for bit as built on one thread.
// test-traits: threads
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "korvel-core/voice/common/build_slices.hpp"
#include "korvel-core/voice/vca/vca.hpp"
#include "korvel-core/voice/vcf/vcf.hpp"

namespace korvel {
namespace {

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

bool same_bits(const VcaTableEntry& a, const VcaTableEntry& b) {
  return same_bits(a.values, b.values) && same_bits(a.d_top_drop, b.d_top_drop) &&
         same_bits(a.d_bias_node, b.d_bias_node) &&
         same_bits(std::array{a.top_drop, a.bias_node}, std::array{b.top_drop, b.bias_node});
}

TEST(BuildSlices, CoverTheRangeOnceInOrderedNonEmptySlices) {
  struct Case {
    std::size_t count, slices, want_slices;
  };
  const Case cases[] = {{10, 3, 3}, {1601, 4, 4}, {3, 8, 3}, {1, 4, 1}, {0, 4, 1}, {7, 0, 1}};
  for (const Case& c : cases) {
    std::mutex mutex;
    std::vector<std::array<std::size_t, 2>> seen;
    std::vector<int> hits(c.count, 0);
    run_in_slices(c.count, c.slices, [&](std::size_t begin, std::size_t end) {
      const std::lock_guard lock(mutex);
      seen.push_back({begin, end});
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    EXPECT_EQ(seen.size(), c.want_slices) << c.count << " " << c.slices;
    for (const auto& [begin, end] : seen) {
      EXPECT_TRUE(c.count == 0 ? begin == end : begin < end) << c.count << " " << c.slices;
    }
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(hits[i], 1) << c.count << " " << i;
  }
}

TEST(BuildSlices, AFailingSliceIsRethrownAfterEverySliceHasEnded) {
  // A slice on another thread and the caller's own slice each failing: the
  // caller gets the exception, and only after the other slices ran to the end.
  for (const std::size_t failing : {std::size_t{0}, std::size_t{3}}) {
    std::atomic<int> finished{0};
    EXPECT_THROW(run_in_slices(40, 4,
                               [&](std::size_t begin, std::size_t) {
                                 if (begin / 10 == failing) throw std::bad_alloc();
                                 ++finished;
                               }),
                 std::bad_alloc);
    EXPECT_EQ(finished.load(), 3) << failing;
  }
}

TEST(BuildSlices, TablesBuiltSideBySideMatchTheSerialBuildBitForBit) {
  // The drive table in several slice counts, the VCA table with its
  // sensitivities on worker threads beside the settling chain.
  const DriveParams drive{};
  const DriveTable serial = vcf_drive_table_build(drive, 25.0, 1);
  for (const std::size_t slices : {2, 3, 7}) {
    const DriveTable sliced = vcf_drive_table_build(drive, 25.0, slices);
    EXPECT_TRUE(same_bits(sliced.ln_tail_current, serial.ln_tail_current)) << slices;
    EXPECT_TRUE(same_bits(sliced.input_current, serial.input_current)) << slices;
  }

  const VcaParams trimmed = vca_trimmed(default_vca_params);
  const std::shared_ptr<const VcaTable> chain = vca_table_build(trimmed, 25, 0);
  const std::shared_ptr<const VcaTable> beside = vca_table_build(trimmed, 25, 3);
  ASSERT_EQ(chain->grid1.size(), kVcaGrid1);
  ASSERT_EQ(chain->grid2.size(), kVcaGrid2Sources * kVcaGrid2Controls);
  ASSERT_EQ(beside->grid1.size(), chain->grid1.size());
  ASSERT_EQ(beside->grid2.size(), chain->grid2.size());
  for (std::size_t i = 0; i < kVcaGrid1; ++i) {
    EXPECT_TRUE(same_bits(beside->grid1[i], chain->grid1[i])) << "grid1 " << i;
  }
  for (std::size_t i = 0; i < chain->grid2.size(); ++i) {
    EXPECT_TRUE(same_bits(beside->grid2[i], chain->grid2[i])) << "grid2 " << i;
  }
}

TEST(BuildSlices, TheCachedTrimIsTheTrimOncePerRecord) {
  // The trim's feedthrough steps and error levels run side by side; the
  // cache answers each record with its own trim.
  VcaParams other = default_vca_params;
  other.r_load1 = 110;
  for (const VcaParams& p : {default_vca_params, other, default_vca_params}) {
    const VcaParams want = Vca::trim(p);
    const VcaParams got = vca_trimmed(p);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.trim1), std::bit_cast<std::uint64_t>(want.trim1));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.trim2), std::bit_cast<std::uint64_t>(want.trim2));
    EXPECT_EQ(got.r_load1, p.r_load1);
  }
}

}  // namespace
}  // namespace korvel
