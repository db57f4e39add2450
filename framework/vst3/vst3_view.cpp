// The editor's view: the plug-in editor's window inside the host's window,
// its size at the host's scale factor, and the host's keys forwarded to the
// editor.
#include <cmath>
#include <cstring>

#include "framework/vst3/vst3.hpp"
#include "korvel-core/base/numeric.hpp"

namespace fw {
namespace {

using namespace vst3;

#if defined(_WIN32)
// The two constants must describe the same kind of window: attached checks the host's type against
// the first and labels the parent handle with the second.
constexpr const char* kPlatformType = kPlatformTypeHWND;
constexpr WindowApi kWindowApi = WindowApi::win32;
#else
constexpr const char* kPlatformType = kPlatformTypeX11EmbedWindowID;
constexpr WindowApi kWindowApi = WindowApi::x11;
#endif

}  // namespace

// The view holds a reference on the plug-in, because editor_ points into the plug-in's instance.
// The editor pointer is dereferenced unchecked, so a view may be made just for an instance that
// has an editor.
Vst3View::Vst3View(Vst3Plugin& plugin) : plugin_(plugin), editor_(*plugin.instance_->editor()) {
  plugin_.addRef();
}

// The plug-in is released last: close still uses it, and this may be its final reference.
Vst3View::~Vst3View() {
  close();
  frame_.reset();
  plugin_.release();
}

tresult Vst3View::queryInterface(const char* iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  // FUnknown goes through IPlugView because the view has two FUnknown bases; a fixed choice also
  // gives the object one identity, whichever interface is asked.
  if (same_uid(iid, FUnknown::iid) || same_uid(iid, IPlugView::iid)) {
    *obj = static_cast<IPlugView*>(this);
  } else if (same_uid(iid, IPlugViewContentScaleSupport::iid)) {
    *obj = static_cast<IPlugViewContentScaleSupport*>(this);
  } else {
    return kNoInterface;
  }
  addRef();
  return kResultOk;
}

Vst3View::uint32 Vst3View::addRef() {
  return ++refs_;
}

Vst3View::uint32 Vst3View::release() {
  // The count is kept in a local because refs_ is gone once the object has deleted itself.
  const uint32 left = --refs_;
  if (left == 0) delete this;
  return left;
}

tresult Vst3View::isPlatformTypeSupported(const char* type) {
  return type != nullptr && std::strcmp(type, kPlatformType) == 0 ? kResultTrue : kResultFalse;
}

tresult Vst3View::attached(void* parent, const char* type) {
  if (parent == nullptr || type == nullptr) return kInvalidArgument;
  if (isPlatformTypeSupported(type) != kResultTrue) return kResultFalse;
  // One window per instance, and none once the host has terminated it.
  if (window_ || plugin_.attached_view_ != nullptr || !plugin_.initialized_) return kResultFalse;
  return guarded([&] {
    // The run loop is looked up through the frame, so a host that offers one there must call
    // setFrame before attached.
    auto loop = std::make_shared<Vst3RunLoop>(plugin_.find_run_loop(frame_.get()));
    auto window =
        editor_.open_window(ParentWindow{kWindowApi, reinterpret_cast<std::uintptr_t>(parent)},
                            plugin_.edit_context_, loop);
    // Window and loop stay in locals until the window is known to exist, so a failed attempt
    // leaves the members unchanged and the host can try again.
    if (!window || !window->has_window()) return kResultFalse;
    window_ = std::move(window);
    run_loop_ = std::move(loop);
    plugin_.attached_view_ = this;
    return kResultOk;
  });
}

tresult Vst3View::removed() {
  if (!window_) return kResultFalse;
  close();
  return kResultOk;
}

// Reached from removed and from the destructor; without a window it does nothing, so running it
// twice is harmless.
void Vst3View::close() {
  if (!window_) return;
  window_.reset();  // the window lets go of its timers first
  plugin_.edit_context_->end_all_gestures();
  // Detached explicitly, since the loop is shared and dropping this pointer alone need not end it.
  run_loop_->detach();
  run_loop_.reset();
  if (plugin_.attached_view_ == this) plugin_.attached_view_ = nullptr;
}

// The window takes the wheel from the system itself.
tresult Vst3View::onWheel(float) {
  return kResultFalse;
}

tresult Vst3View::onKeyDown(char16_t key, int16 key_code, int16 modifiers) {
  // kResultFalse tells the host that the editor did not use the key, so the host can handle it.
  return guarded(
      [&] { return editor_.key_down(key, key_code, modifiers) ? kResultOk : kResultFalse; });
}

tresult Vst3View::onKeyUp(char16_t key, int16 key_code, int16 modifiers) {
  return guarded(
      [&] { return editor_.key_up(key, key_code, modifiers) ? kResultOk : kResultFalse; });
}

ViewRect Vst3View::rect() const {
  // Physical pixels: the editor's logical size times the scale factor.
  const auto [width, height] = editor_.size();
  // A logical 800 x 600 at scale 1.5 gives 1200 x 900. A product outside int32 is clamped to its
  // limits.
  return ViewRect{0, 0, korvel::saturating_cast<int32>(std::round(width * double{scale_})),
                  korvel::saturating_cast<int32>(std::round(height * double{scale_}))};
}

tresult Vst3View::getSize(ViewRect* size) {
  if (size == nullptr) return kInvalidArgument;
  *size = rect();
  return kResultOk;
}

// The editor has one size; the host's frame follows getSize.
tresult Vst3View::onSize(ViewRect* size) {
  return size == nullptr ? kInvalidArgument : kResultOk;
}

tresult Vst3View::onFocus(TBool) {
  return kResultOk;
}

tresult Vst3View::setFrame(IPlugFrame* frame) {
  frame_ = HostRef<IPlugFrame>::share(frame);
  return kResultOk;
}

tresult Vst3View::canResize() {
  return kResultFalse;
}

tresult Vst3View::checkSizeConstraint(ViewRect* size) {
  if (size == nullptr) return kInvalidArgument;
  const ViewRect r = rect();
  // The proposed top-left corner is kept and the size replaced; rect starts at 0, so its right and
  // bottom are the width and height. With 800 x 600, a corner at (10, 20) gives right 810 and
  // bottom 620.
  size->right = size->left + r.right;
  size->bottom = size->top + r.bottom;
  return kResultOk;
}

tresult Vst3View::setContentScaleFactor(float factor) {
  // Zero, negative, infinite and NaN factors are refused before they can reach the size
  // calculation.
  if (!std::isfinite(factor) || factor <= 0.0f) return kInvalidArgument;
  return guarded([&] {
    if (!editor_.set_scale_factor(factor)) return kResultFalse;
    // Stored after the editor accepts the factor, so rect and the editor agree, and before
    // resizeView, so a host that asks for the size during that call gets the new one.
    scale_ = factor;
    // Without an open window or a frame there is nobody to ask for a resize; the next getSize
    // reports the new size.
    if (window_ && frame_) {
      ViewRect r = rect();
      frame_->resizeView(this, &r);
    }
    return kResultOk;
  });
}

}  // namespace fw
