// The VST3 module's exported entry points. Only a plug-in bundle links this
// (its build asks for these symbols), and it defines plugin_definition().
#include "framework/vst3/vst3.hpp"

namespace {

fw::ModuleEntryCount entries;

fw::Vst3Factory* module_factory() {
  try {
    static fw::Vst3Factory factory(fw::plugin_definition());
    return &factory;
  } catch (...) {
    return nullptr;  // tried again on the next call
  }
}

bool enter_module() {
  entries.enter();
  return true;
}

bool exit_module() {
  bool last = false;
  if (!entries.exit(last)) return false;
  if (last) {
    if (fw::Vst3Factory* factory = module_factory()) factory->drop_host_context();
  }
  return true;
}

}  // namespace

extern "C" {

KORVEL_VST3_EXPORT fw::vst3::IPluginFactory* KORVEL_VST3_CALL GetPluginFactory() {
  fw::Vst3Factory* factory = module_factory();
  if (factory != nullptr) factory->addRef();  // the caller's reference
  return factory;
}

#if defined(_WIN32)
KORVEL_VST3_EXPORT bool InitDll() {
  return enter_module();
}
KORVEL_VST3_EXPORT bool ExitDll() {
  return exit_module();
}
#else
KORVEL_VST3_EXPORT bool ModuleEntry(void*) {
  return enter_module();
}
KORVEL_VST3_EXPORT bool ModuleExit() {
  return exit_module();
}
#endif

}  // extern "C"
