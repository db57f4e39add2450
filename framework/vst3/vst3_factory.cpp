/*
 * Offers the host a single plug-in class and builds its instances. The class records are filled
 * once at construction and copied out when asked for, and createInstance matches the requested
 * class id against those same records. Each instance is given the factory's host-context cell, so
 * a later setHostContext reaches existing instances too. ModuleEntryCount separately pairs module
 * entries with exits and tells which exit is the last.
 */
#include <cstring>
#include <new>

#include "framework/vst3/vst3.hpp"

namespace fw {

using namespace vst3;

Vst3Factory::Vst3Factory(const PluginDefinition& definition)
    : definition_(definition), info_(build_vst3_class_info(definition.info)) {}

tresult Vst3Factory::queryInterface(const char* iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (!same_uid(iid, FUnknown::iid) && !same_uid(iid, IPluginFactory::iid) &&
      !same_uid(iid, IPluginFactory2::iid) && !same_uid(iid, IPluginFactory3::iid))
    return kNoInterface;
  *obj = static_cast<IPluginFactory3*>(this);
  addRef();
  return kResultOk;
}

Vst3Factory::uint32 Vst3Factory::addRef() {
  return ++refs_;
}

// A failed exchange reloads `count`, so after the loop it holds the value just before this call's
// decrement: 2 returns 1, 1 drops the host context and returns 0, and 0 skips the loop and returns
// 0. Nothing is deleted here.
Vst3Factory::uint32 Vst3Factory::release() {
  uint32 count = refs_.load();
  // Never below 0, whatever a host does.
  while (count > 0 && !refs_.compare_exchange_weak(count, count - 1)) {
  }
  if (count == 1) context_->set(nullptr);
  return count > 0 ? count - 1 : 0;
}

tresult Vst3Factory::getFactoryInfo(PFactoryInfo* info) {
  if (info == nullptr) return kInvalidArgument;
  *info = info_.factory;
  return kResultOk;
}

Vst3Factory::int32 Vst3Factory::countClasses() {
  return 1;
}

tresult Vst3Factory::getClassInfo(int32 index, PClassInfo* info) {
  if (index != 0 || info == nullptr) return kInvalidArgument;
  *info = info_.info;
  return kResultOk;
}

tresult Vst3Factory::getClassInfo2(int32 index, PClassInfo2* info) {
  if (index != 0 || info == nullptr) return kInvalidArgument;
  *info = info_.info2;
  return kResultOk;
}

tresult Vst3Factory::getClassInfoUnicode(int32 index, PClassInfoW* info) {
  if (index != 0 || info == nullptr) return kInvalidArgument;
  *info = info_.info_w;
  return kResultOk;
}

tresult Vst3Factory::createInstance(const char* cid, const char* iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (cid == nullptr || iid == nullptr ||
      std::memcmp(cid, info_.info.cid, sizeof info_.info.cid) != 0)
    return kNoInterface;
  Vst3Plugin* plugin = nullptr;
  try {
    plugin = new Vst3Plugin(definition_, context_);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kInternalError;
  }
  // The result is kept so that the creation reference is given up whether or not the query
  // succeeded.
  const tresult result = plugin->queryInterface(iid, obj);
  plugin->release();  // the creation reference; the query's one stays with the host
  return result;
}

tresult Vst3Factory::setHostContext(FUnknown* context) {
  context_->set(context);
  return kResultOk;
}

void ModuleEntryCount::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

bool ModuleEntryCount::exit(bool& last) {
  std::lock_guard lock(mutex_);
  last = false;
  // An unmatched exit fails with `last` false. After two enters, the exits report false, then
  // true.
  if (count_ == 0) return false;
  last = --count_ == 0;
  return true;
}

}  // namespace fw
