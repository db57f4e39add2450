/*
 * Carries the editor's parameter changes to whichever thread drains them for the host. An edit
 * finds the parameter's host index, updates the value or the open flag, then pushes an event and
 * asks for a delivery if none is pending. In the ring the producer writes only the tail and the
 * consumer only the head; both count upwards, and the slot is the counter modulo the capacity.
 */
#include "framework/gesture_queue.hpp"

namespace fw {

bool GestureQueue::push(const GestureEvent& event) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t head = head_.load(std::memory_order_acquire);
  // With head 3 and tail 2050, 2047 events wait and slot 2 is filled; the next push sees a
  // difference of 2048 and is refused.
  if (tail - head == kCapacity) return false;
  slots_[tail % kCapacity] = event;
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

std::optional<GestureEvent> GestureQueue::front() const {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
  return slots_[head % kCapacity];
}

void GestureQueue::pop() {
  // Release gives the slot back to the producer only after front has copied it. On an empty queue
  // this would move head past tail.
  head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool GestureQueue::empty() const {
  return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
}

QueuedEditContext::QueuedEditContext(const HostParamLayer& params,
                                     std::function<void()> request_delivery)
    : params_(params), request_delivery_(std::move(request_delivery)), open_(params.size(), 0) {}

void QueuedEditContext::begin_gesture(const FloatParam& param) {
  const auto index = params_.index_of(&param);
  if (!index || open_[*index]) return;
  open_[*index] = 1;
  enqueue({GestureKind::begin, static_cast<std::uint32_t>(*index), 0.0f, 0.0f});
}

void QueuedEditContext::set_normalized(const FloatParam& param, float normalized) {
  const auto index = params_.index_of(&param);
  if (!index || !params_.set_normalized(*index, normalized)) return;
  const FloatParam& p = params_.param(*index);
  // The event carries the value read back from the parameter, not the position the editor asked
  // for.
  enqueue({GestureKind::value, static_cast<std::uint32_t>(*index), p.unmodulated_value(),
           p.unmodulated_normalized_value()});
}

void QueuedEditContext::end_gesture(const FloatParam& param) {
  const auto index = params_.index_of(&param);
  if (!index || !open_[*index]) return;
  open_[*index] = 0;
  enqueue({GestureKind::end, static_cast<std::uint32_t>(*index), 0.0f, 0.0f});
}

void QueuedEditContext::end_all_gestures() {
  for (std::size_t i = 0; i < open_.size(); ++i) {
    if (open_[i]) end_gesture(params_.param(i));
  }
}

void QueuedEditContext::enqueue(const GestureEvent& event) {
  if (!queue_.push(event)) {
    overflow_.store(true, std::memory_order_relaxed);
    return;
  }
  // Only the first event since the last drain asks for delivery. The push must come first: with
  // the flag raised earlier, a drain could clear it, find nothing and leave the event waiting
  // unannounced.
  if (!pending_.exchange(true, std::memory_order_seq_cst) && request_delivery_) request_delivery_();
}

}  // namespace fw
