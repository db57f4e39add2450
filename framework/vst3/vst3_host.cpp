/*
 * Wraps the calls into host objects and checks what comes back before the plug-in uses it. The
 * stream, queue and event helpers are stateless and turn null objects or bad answers into none,
 * false or zero. Vst3RunLoop keeps a list of counted Handler objects, through which the host's
 * timer and descriptor callbacks reach ours, and takes each off its list before telling the host.
 * HostContextCell guards the one context reference that several threads may swap or query.
 */
#include "framework/vst3/vst3_host.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace fw {

using namespace vst3;

std::optional<std::string> read_stream(IBStream* stream, std::size_t max_bytes) {
  if (stream == nullptr) return std::nullopt;
  constexpr std::size_t kChunk = 64 * 1024;
  std::string out;
  for (;;) {
    // One byte beyond the bound tells an oversized stream from a full one.
    const std::size_t want = std::min(kChunk, max_bytes + 1 - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    int32 got = 0;
    const tresult r = stream->read(out.data() + old, static_cast<int32>(want), &got);
    // Checked before the resize: a negative count would turn into a huge size, and one above
    // `want` would claim bytes the buffer never had.
    if (got < 0 || static_cast<std::size_t>(got) > want) return std::nullopt;
    out.resize(old + static_cast<std::size_t>(got));
    if (out.size() > max_bytes) return std::nullopt;
    // The end of the data: fewer bytes or none, whatever the result says.
    if (r != kResultOk || got == 0) return out;
  }
}

bool write_stream(IBStream* stream, std::string_view bytes) {
  if (stream == nullptr) return false;
  while (!bytes.empty()) {
    // The cap keeps the length within int32 for the cast below; longer data goes out in several
    // rounds.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    int32 written = 0;
    const tresult r =
        stream->write(const_cast<char*>(bytes.data()), static_cast<int32>(n), &written);
    // Success with zero bytes written counts as failure, or the loop would never end. A short
    // write goes on with the rest: 4 of 10 taken leaves 6 for the next round.
    if (r != kResultOk || written <= 0 || static_cast<std::size_t>(written) > n) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool ComponentHandler::begin_edit(std::uint32_t id) {
  return handler_ && handler_->beginEdit(id) == kResultOk;
}

bool ComponentHandler::perform_edit(std::uint32_t id, double normalized) {
  return handler_ && std::isfinite(normalized) &&
         handler_->performEdit(id, normalized) == kResultOk;
}

bool ComponentHandler::end_edit(std::uint32_t id) {
  return handler_ && handler_->endEdit(id) == kResultOk;
}

bool ComponentHandler::restart(std::int32_t flags) {
  return handler_ && handler_->restartComponent(flags) == kResultOk;
}

std::int32_t queue_count(IParameterChanges* changes) {
  // A negative count becomes 0, so a caller's loop over the queues simply does not run.
  return changes == nullptr ? 0 : std::max<int32>(changes->getParameterCount(), 0);
}

IParamValueQueue* queue_at(IParameterChanges* changes, std::int32_t index) {
  return changes == nullptr ? nullptr : changes->getParameterData(index);
}

std::int32_t point_count(IParamValueQueue* queue) {
  return queue == nullptr ? 0 : std::max<int32>(queue->getPointCount(), 0);
}

std::optional<QueuePoint> point_at(IParamValueQueue* queue, std::int32_t index) {
  if (queue == nullptr) return std::nullopt;
  int32 offset = 0;
  double value = 0.0;
  if (queue->getPoint(index, &offset, &value) != kResultOk || !std::isfinite(value))
    return std::nullopt;
  // An offset of -5 becomes 0. The value is only known to be finite here, not to lie within 0..1.
  return QueuePoint{static_cast<std::uint32_t>(std::max<int32>(offset, 0)), value};
}

std::int32_t event_count(IEventList* events) {
  return events == nullptr ? 0 : std::max<int32>(events->getEventCount(), 0);
}

bool event_at(IEventList* events, std::int32_t index, Event& out) {
  // Reset first, so fields the host leaves unset don't carry over from the previous event.
  out = Event{};
  return events != nullptr && events->getEvent(index, &out) == kResultOk;
}

// A timer or descriptor callback object handed to the host's run loop. It
// lives until both we and the host have released it; once unregistered it
// calls nothing.
class Vst3RunLoop::Handler final : public ITimerHandler, public IEventHandler {
 public:
  explicit Handler(std::function<void()> callback) : callback_(std::move(callback)) {}

  tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    *obj = nullptr;
    // Both bases derive from FUnknown, so a plain FUnknown request must go through one fixed base
    // to give the same pointer each time.
    if (same_uid(iid, FUnknown::iid) || same_uid(iid, ITimerHandler::iid)) {
      *obj = static_cast<ITimerHandler*>(this);
    } else if (same_uid(iid, IEventHandler::iid)) {
      *obj = static_cast<IEventHandler*>(this);
    } else {
      return kNoInterface;
    }
    addRef();
    return kResultOk;
  }
  uint32 KORVEL_VST3_CALL addRef() override { return ++refs_; }
  uint32 KORVEL_VST3_CALL release() override {
    // Kept in a local because the members are gone after the delete.
    const uint32 left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void KORVEL_VST3_CALL onTimer() override { fire(); }
  void KORVEL_VST3_CALL onFDIsSet(int) override { fire(); }

  void deactivate() { active_ = false; }

 private:
  ~Handler() = default;
  void fire() {
    if (!active_) return;
    // Unregistering inside the callback drops our reference and perhaps the host's; this extra one
    // keeps `callback_` alive until it has returned.
    addRef();  // the callback may unregister this handler
    try {
      callback_();
    } catch (...) {
      // Nothing may unwind into the host.
    }
    release();
  }

  std::atomic<uint32> refs_{1};
  // Not atomic, unlike the count: firing and unregistering must happen on the same thread.
  bool active_ = true;
  std::function<void()> callback_;
};

Vst3RunLoop::Vst3RunLoop(HostRef<IRunLoop> loop) : loop_(std::move(loop)) {}

Vst3RunLoop::~Vst3RunLoop() {
  detach();
}

std::optional<Vst3RunLoop::TimerId> Vst3RunLoop::register_timer(std::uint32_t period_ms,
                                                                std::function<void()> callback) {
  if (!loop_ || !callback) return std::nullopt;
  // Room is made before the host knows the handler, so the push_back below cannot throw and lose
  // track of a registered one.
  timers_.reserve(timers_.size() + 1);
  auto* handler = new Handler(std::move(callback));
  if (loop_->registerTimer(handler, period_ms) != kResultOk) {
    handler->release();
    return std::nullopt;
  }
  const TimerId id = next_id_++;
  timers_.push_back({id, handler});
  return id;
}

// The entry leaves the list before the host is called, so a nested call with the same id finds
// nothing and cannot release twice. Deactivating before that call silences a tick that still
// arrives. Unknown ids are ignored.
void Vst3RunLoop::unregister_timer(TimerId id) {
  const auto it =
      std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
  if (it == timers_.end()) return;
  Handler* handler = it->handler;
  timers_.erase(it);
  handler->deactivate();
  loop_->unregisterTimer(handler);
  handler->release();
}

bool Vst3RunLoop::register_fd(int fd, std::function<void()> on_readable) {
  if (!loop_ || !on_readable || fd < 0) return false;
  descriptors_.reserve(descriptors_.size() + 1);
  auto* handler = new Handler(std::move(on_readable));
  if (loop_->registerEventHandler(handler, fd) != kResultOk) {
    handler->release();
    return false;
  }
  descriptors_.push_back({fd, handler});
  return true;
}

// Removes one entry per call, the oldest first if a descriptor was registered twice.
void Vst3RunLoop::unregister_fd(int fd) {
  const auto it = std::find_if(descriptors_.begin(), descriptors_.end(),
                               [fd](const Descriptor& d) { return d.fd == fd; });
  if (it == descriptors_.end()) return;
  Handler* handler = it->handler;
  descriptors_.erase(it);
  handler->deactivate();
  loop_->unregisterEventHandler(handler);
  handler->release();
}

void Vst3RunLoop::detach() {
  while (!timers_.empty()) unregister_timer(timers_.back().id);
  while (!descriptors_.empty()) unregister_fd(descriptors_.back().fd);
  // Must come last: the unregister calls above use `loop_` without checking it. Once it is empty,
  // new registrations are refused, so a second detach finds nothing to do.
  loop_.reset();
}

void HostContextCell::set(FUnknown* context) {
  // Declared before the lock and so destroyed after it; after the swap it holds the old context,
  // whose release may call into the host.
  HostRef<FUnknown> next = HostRef<FUnknown>::share(context);
  std::lock_guard lock(mutex_);
  std::swap(context_, next);
}  // the old context is released after the lock

HostRef<IRunLoop> HostContextCell::run_loop() {
  HostRef<FUnknown> context;
  {
    std::lock_guard lock(mutex_);
    // A reference of our own, so a set() on another thread cannot release the context during the
    // query.
    context = HostRef<FUnknown>::share(context_.get());
  }
  return query_host<IRunLoop>(context.get());  // the host is called outside the lock
}

}  // namespace fw
