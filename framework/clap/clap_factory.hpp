// A bundle's CLAP factory for one plug-in definition: the descriptor built
// from the plug-in's identity and the plug-in factory table.
#pragma once

#include <string>
#include <vector>

#include "framework/clap/clap_abi.hpp"
#include "framework/plugin.hpp"

namespace fw::clap {

// The descriptor with the texts it points to. Stops the program for an
// identity text that holds a NUL byte (a bug in the bundle's constants).
class ClapDescriptor {
 public:
  explicit ClapDescriptor(const PluginInfo& info);
  ClapDescriptor(const ClapDescriptor&) = delete;
  ClapDescriptor& operator=(const ClapDescriptor&) = delete;
  const clap_plugin_descriptor* get() const { return &descriptor_; }

 private:
  std::string id_, name_, vendor_, url_, manual_url_, support_url_, version_, description_;
  std::vector<const char*> features_;
  clap_plugin_descriptor descriptor_{};
};

// The CLAP text of a feature. [any]
const char* clap_feature_text(PluginFeature feature);

class ClapFactory {
 public:
  explicit ClapFactory(const PluginDefinition& definition);
  ClapFactory(const ClapFactory&) = delete;
  ClapFactory& operator=(const ClapFactory&) = delete;

  const clap_plugin_factory* table() const { return &table_.table; }
  const clap_plugin_descriptor* descriptor() const { return descriptor_.get(); }

 private:
  static const ClapFactory* from(const clap_plugin_factory* table);

  // The table the host gets, with the way back to its factory.
  struct Table {
    clap_plugin_factory table;
    const ClapFactory* owner;
  };
  Table table_;
  const PluginDefinition& definition_;
  ClapDescriptor descriptor_;
};

}  // namespace fw::clap
