/*
 * Loads a bundle's shared object and takes it as far as a usable plug-in factory, and separately
 * lists the symbols an ELF file exports. The Vst3Bundle constructor stops at the first step that
 * fails, leaving a message in error_ and factory_ null, which is what ok() tests. The destructor
 * undoes the steps by looking at which pointers are set. exported_symbols shares no state with the
 * class and parses the file's bytes without loading it.
 */
#include "tests/host/vst3_test_host.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvel::test::vst3host {

Vst3Bundle::Vst3Bundle(const std::string& bundle) {
  const std::filesystem::path path(bundle);
  utsname machine{};
  uname(&machine);
  // On an x86_64 machine "/tmp/Korvel.vst3" gives
  // "/tmp/Korvel.vst3/Contents/x86_64-linux/Korvel.so".
  library_ = (path / "Contents" / (std::string(machine.machine) + "-linux") /
              (path.stem().string() + ".so"))
                 .string();
  handle_ = dlopen(library_.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = dlerror();
    return;
  }
  const auto get = reinterpret_cast<GetPluginFactoryProc>(dlsym(handle_, "GetPluginFactory"));
  module_entry = reinterpret_cast<ModuleEntryProc>(dlsym(handle_, "ModuleEntry"));
  module_exit = reinterpret_cast<ModuleExitProc>(dlsym(handle_, "ModuleExit"));
  if (get == nullptr || module_entry == nullptr || module_exit == nullptr) {
    error_ = "an entry point is missing";
    return;
  }
  if (!module_entry(handle_)) {
    error_ = "ModuleEntry failed";
    // Keeps the destructor from calling ModuleExit after a failed entry; the library is still
    // closed there.
    module_exit = nullptr;
    return;
  }
  IPluginFactory* raw = get();
  if (raw == nullptr) {
    error_ = "GetPluginFactory returned nothing";
    return;
  }
  void* obj = nullptr;
  if (raw->queryInterface(reinterpret_cast<const char*>(IPluginFactory::iid.data()), &obj) ==
      kResultOk)
    factory_ = static_cast<IPluginFactory*>(obj);
  else
    error_ = "the factory does not answer IPluginFactory";
  // Drops the reference GetPluginFactory handed over, on success and failure alike; factory_ keeps
  // the one queryInterface gave.
  raw->release();
}

Vst3Bundle::~Vst3Bundle() {
  // The factory's code lives in the library, so it has to go before dlclose.
  if (factory_ != nullptr) factory_->release();
  if (module_exit != nullptr) module_exit();
  if (handle_ != nullptr) dlclose(handle_);
}

std::vector<std::string> exported_symbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64)
    return names;
  // Copies a struct out instead of casting a pointer, since file offsets need not suit its
  // alignment; false means it would run past the end.
  const auto at = [&](std::size_t offset, auto* out) {
    if (offset + sizeof *out > bytes.size()) return false;
    std::memcpy(out, bytes.data() + offset, sizeof *out);
    return true;
  };
  Elf64_Ehdr header;
  at(0, &header);
  for (std::size_t s = 0; s < header.e_shnum; ++s) {
    Elf64_Shdr section;
    if (!at(header.e_shoff + s * header.e_shentsize, &section)) return {};
    if (section.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strings;
    // For a symbol table, sh_link is the index of the section holding its names.
    if (!at(header.e_shoff + section.sh_link * header.e_shentsize, &strings)) return {};
    for (std::size_t i = 0; i < section.sh_size / sizeof(Elf64_Sym); ++i) {
      Elf64_Sym sym;
      if (!at(section.sh_offset + i * sizeof(Elf64_Sym), &sym)) return {};
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Skips symbols imported from elsewhere and local ones.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (sym.st_name >= strings.sh_size) return {};
      names.emplace_back(bytes.c_str() + strings.sh_offset + sym.st_name);
    }
  }
  return names;
}

}  // namespace korvel::test::vst3host
