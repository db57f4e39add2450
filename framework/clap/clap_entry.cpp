// The exported CLAP entry of a plug-in bundle, for the plug-in the bundle
// defines (plugin_definition). Only bundles link this file in.
#include <atomic>
#include <cstring>
#include <mutex>

#include "framework/clap/clap_abi.hpp"
#include "framework/clap/clap_factory.hpp"
#include "framework/plugin.hpp"

namespace {

using namespace fw::clap;

std::mutex init_mutex;           // init and deinit never overlap
std::atomic<int> init_count{0};  // init may come more than once before deinit

const ClapFactory& factory() {
  static const ClapFactory instance(fw::plugin_definition());
  return instance;
}

bool entry_init(const char* /*plugin_path*/) {
  try {
    std::lock_guard lock(init_mutex);
    factory();
    ++init_count;
    return true;
  } catch (...) {
    return false;
  }
}

void entry_deinit() {
  std::lock_guard lock(init_mutex);
  if (init_count > 0) --init_count;
}

const void* entry_get_factory(const char* factory_id) {
  if (factory_id == nullptr || std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID) != 0) return nullptr;
  if (init_count.load(std::memory_order_acquire) == 0) return nullptr;
  return factory().table();
}

}  // namespace

// Declared extern first: a const object defined in an extern "C" block
// would otherwise have internal linkage and vanish from the exports.
extern "C" {
__attribute__((visibility("default"))) extern const clap_plugin_entry clap_entry;
const clap_plugin_entry clap_entry{kClapVersion, entry_init, entry_deinit, entry_get_factory};
}
