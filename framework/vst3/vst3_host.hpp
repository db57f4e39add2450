// Every call the VST3 wrapper makes into host objects goes through here, so
// that each is checked in one place: null objects, result codes, counts and
// sizes the host reports, and non-finite values. Nothing here throws through
// the interface; nothing on the [audio] paths allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/editor.hpp"
#include "framework/vst3/vst3_interfaces.hpp"

namespace fw {

// Runs one of our entries: an exception becomes a result code instead of
// unwinding into the host.
template <class F>
vst3::tresult guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return vst3::kOutOfMemory;
  } catch (...) {
    return vst3::kInternalError;
  }
}

// One counted reference to a host object (or to any FUnknown). [main]
template <class I>
class HostRef {
 public:
  HostRef() = default;
  // Takes a new reference to `p` (may be null).
  static HostRef share(I* p) {
    if (p != nullptr) p->addRef();
    return HostRef(p);
  }
  // Adopts a reference the caller already holds.
  static HostRef adopt(I* p) { return HostRef(p); }
  HostRef(HostRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  HostRef& operator=(HostRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  HostRef(const HostRef&) = delete;
  HostRef& operator=(const HostRef&) = delete;
  ~HostRef() { reset(); }

  void reset() {
    if (I* p = std::exchange(p_, nullptr)) p->release();
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit HostRef(I* p) : p_(p) {}
  I* p_ = nullptr;
};

// queryInterface on `object` for I: none unless the host answered success
// with a non-null pointer. [any]
template <class I>
HostRef<I> query_host(vst3::FUnknown* object) {
  if (object == nullptr) return {};
  void* out = nullptr;
  if (object->queryInterface(reinterpret_cast<const char*>(I::iid.data()), &out) !=
          vst3::kResultOk ||
      out == nullptr)
    return {};
  return HostRef<I>::adopt(static_cast<I*>(out));
}

// The whole rest of a stream, at most `max_bytes`; none when reading fails
// or the stream holds more. [main]
std::optional<std::string> read_stream(vst3::IBStream* stream, std::size_t max_bytes);
// Writes all of `bytes`; false when the host takes fewer. [main]
bool write_stream(vst3::IBStream* stream, std::string_view bytes);

// The host's IComponentHandler, or none. [main]
class ComponentHandler {
 public:
  void set(vst3::IComponentHandler* handler) {
    handler_ = HostRef<vst3::IComponentHandler>::share(handler);
  }
  void reset() { handler_.reset(); }
  // False when there is no handler or it refused.
  bool begin_edit(std::uint32_t id);
  bool perform_edit(std::uint32_t id, double normalized);
  bool end_edit(std::uint32_t id);
  bool restart(std::int32_t flags);

 private:
  HostRef<vst3::IComponentHandler> handler_;
};

// One point of a parameter queue. [audio]
struct QueuePoint {
  std::uint32_t offset;  // samples into the block, negative offsets clamped to 0
  double value;          // finite
};
// The queues of a block's parameter changes. [audio]
std::int32_t queue_count(vst3::IParameterChanges* changes);
vst3::IParamValueQueue* queue_at(vst3::IParameterChanges* changes, std::int32_t index);
std::int32_t point_count(vst3::IParamValueQueue* queue);
// None when the host refuses the point or its value is not finite.
std::optional<QueuePoint> point_at(vst3::IParamValueQueue* queue, std::int32_t index);

// The events of a block. [audio]
std::int32_t event_count(vst3::IEventList* events);
bool event_at(vst3::IEventList* events, std::int32_t index, vst3::Event& out);

// The host's run loop as the editor sees it: timers and descriptor
// callbacks through IRunLoop, with handler objects of our own that stay
// alive until unregistered. A host whose run loop refuses gives none. [main]
class Vst3RunLoop final : public HostRunLoop {
 public:
  explicit Vst3RunLoop(HostRef<vst3::IRunLoop> loop);
  ~Vst3RunLoop() override;  // unregisters everything

  std::optional<TimerId> register_timer(std::uint32_t period_ms,
                                        std::function<void()> callback) override;
  void unregister_timer(TimerId id) override;
  bool register_fd(int fd, std::function<void()> on_readable) override;
  void unregister_fd(int fd) override;
  // Unregisters everything and lets go of the host's run loop; later
  // registrations fail. For an editor that keeps this past its window.
  void detach();

  class Handler;

 private:
  struct Timer {
    TimerId id;
    Handler* handler;
  };
  struct Descriptor {
    int fd;
    Handler* handler;
  };
  HostRef<vst3::IRunLoop> loop_;
  std::vector<Timer> timers_;
  std::vector<Descriptor> descriptors_;
  TimerId next_id_ = 1;
};

// The host context given to the factory, shared with every instance it
// creates, which may outlive the factory's hold on it. [any]
class HostContextCell {
 public:
  void set(vst3::FUnknown* context);
  // Its run loop, when it offers one.
  HostRef<vst3::IRunLoop> run_loop();

 private:
  std::mutex mutex_;
  HostRef<vst3::FUnknown> context_;
};

}  // namespace fw
