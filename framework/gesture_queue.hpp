// The GUI context of wrappers that report editor changes to the host from
// the audio side (CLAP output events): the editor's thread sets the value
// and queues begin / value / end events on a fixed-size single-producer
// single-consumer queue, which the wrapper drains into the host's output
// list in process or in a parameter flush.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "framework/editor.hpp"
#include "framework/host_params.hpp"

namespace fw {

enum class GestureKind : std::uint8_t { begin, value, end };

struct GestureEvent {
  GestureKind kind = GestureKind::value;
  std::uint32_t index = 0;  // host index
  float plain = 0.0f;       // value events: the new unmodulated plain value
  float normalized = 0.0f;  // and its normalised position

  friend bool operator==(const GestureEvent&, const GestureEvent&) = default;
};

// Lock-free ring of fixed capacity: one producer thread, one consumer at a
// time. Applying a sound queues 3 events for each of 225 parameters, so the
// capacity holds three such bursts.
class GestureQueue {
 public:
  static constexpr std::size_t kCapacity = 2048;

  // False, queueing nothing, when full. [producer]
  bool push(const GestureEvent& event);
  // The oldest event, left queued; none when empty. [consumer]
  std::optional<GestureEvent> front() const;
  void pop();  // [consumer], after front gave an event
  bool empty() const;

 private:
  std::array<GestureEvent, kCapacity> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};  // next slot to read; consumer-owned
  alignas(64) std::atomic<std::size_t> tail_{0};  // next slot to write; producer-owned
};

class QueuedEditContext final : public ParamEditContext {
 public:
  // `request_delivery` is called on the editor's thread when events wait and
  // no delivery was asked for since the last drain (CLAP: request a flush).
  QueuedEditContext(const HostParamLayer& params, std::function<void()> request_delivery);

  // [main]. Parameters the host does not know are ignored; a second begin
  // of an open gesture and an end of a closed one are dropped, so the host
  // always sees balanced gestures.
  void begin_gesture(const FloatParam& param) override;
  void set_normalized(const FloatParam& param, float normalized) override;
  void end_gesture(const FloatParam& param) override;
  // Ends every open gesture, e.g. when the editor's window closes. [main]
  void end_all_gestures();

  // Hands the queued events in order to `sink(event) -> bool` until it
  // refuses one, which stays queued for the next drain. Does nothing and
  // returns false while another thread drains. [audio] or [main]
  template <class Sink>
  bool drain(Sink&& sink) {
    if (draining_.exchange(true, std::memory_order_acquire)) return false;
    // Cleared before reading, so a push that lands after the last read
    // asks for a delivery of its own.
    pending_.store(false, std::memory_order_seq_cst);
    while (const auto event = queue_.front()) {
      if (!sink(*event)) break;
      queue_.pop();
    }
    draining_.store(false, std::memory_order_release);
    return true;
  }

  // True once after events were dropped because the queue was full; the
  // host's view of the values must then be refreshed. [any]
  bool take_overflow() { return overflow_.exchange(false, std::memory_order_relaxed); }
  bool has_overflow() const { return overflow_.load(std::memory_order_relaxed); }

 private:
  void enqueue(const GestureEvent& event);

  const HostParamLayer& params_;
  std::function<void()> request_delivery_;
  std::vector<std::uint8_t> open_;  // per host index: a gesture is open
  GestureQueue queue_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> draining_{false};
  std::atomic<bool> overflow_{false};
};

}  // namespace fw
