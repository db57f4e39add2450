/*
 * Paces an audio callback from an ordinary thread, with no sound hardware behind it. start()
 * launches the thread, which zeroes the channel buffers, renders one period and sleeps until the
 * next deadline. stop() raises an atomic flag and joins, so it returns only after the current
 * render and sleep have ended.
 */
#include "platform/dummy_device.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <algorithm>

namespace korvel::platform {
namespace {

class DummyDevice final : public AudioDevice {
 public:
  DummyDevice(double rate, std::uint32_t period, std::uint32_t channels)
      : rate_(rate), period_(period), buffers_(channels, std::vector<float>(period)) {
    // These pointers stay valid because the buffers are not resized after construction.
    for (auto& b : buffers_) pointers_.push_back(b.data());
  }
  ~DummyDevice() override { stop(); }

  double sample_rate() const override { return rate_; }
  std::uint32_t max_frames() const override { return period_; }
  bool alive() const override { return true; }

  bool start(AudioCallback& callback, std::string&) override {
    if (thread_.joinable()) return true;
    // Cleared before the thread exists; a flag left over from an earlier stop() would end the new
    // loop at once.
    stop_.store(false);
    thread_ = std::thread([this, &callback] { run(callback); });
    return true;
  }
  void stop() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(AudioCallback& callback) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration<double>(period_ / rate_);
    auto due = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      for (auto& b : buffers_) std::fill(b.begin(), b.end(), 0.0f);
      callback.render(pointers_.data(), static_cast<std::uint32_t>(pointers_.size()), period_, {});
      // Moving an absolute deadline keeps render time from adding up: 512 frames at 48000 Hz fall
      // due every 10.67 ms.
      due += std::chrono::duration_cast<Clock::duration>(period);
      const auto now = Clock::now();
      if (due < now - std::chrono::seconds(1)) due = now;  // fell far behind: start afresh
      std::this_thread::sleep_until(due);
    }
  }

  double rate_;
  std::uint32_t period_;
  std::vector<std::vector<float>> buffers_;
  std::vector<float*> pointers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioDevice> open_dummy_device(double sample_rate, std::uint32_t period,
                                               std::uint32_t channels) {
  return std::make_unique<DummyDevice>(sample_rate, period, channels);
}

}  // namespace korvel::platform
