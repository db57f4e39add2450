/*
 * Turns a plug-in definition into the C tables a CLAP host reads. ClapDescriptor copies the
 * identity texts into its own strings and points the C descriptor at them; ClapFactory offers that
 * one descriptor and creates instances by its id. The host calls back with only the table pointer,
 * from which the owning factory is recovered, so both objects must stay in place while a host uses
 * them.
 */
#include "framework/clap/clap_factory.hpp"

#include <cstring>
#include <type_traits>

#include "framework/clap/clap_plugin.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"

namespace fw::clap {
namespace {

// A C string ends at its first NUL, so such a text would reach the host cut short.
std::string c_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    korvel::stop(korvel::format("plug-in identity text with a NUL byte: {}", text));
  return std::string(text);
}

}  // namespace

const char* clap_feature_text(PluginFeature feature) {
  switch (feature) {
    case PluginFeature::instrument:
      return "instrument";
    case PluginFeature::synthesizer:
      return "synthesizer";
    case PluginFeature::stereo:
      return "stereo";
  }
  korvel::stop("unknown plug-in feature");
}

ClapDescriptor::ClapDescriptor(const PluginInfo& info)
    : id_(c_text(info.clap_id)),
      name_(c_text(info.name)),
      vendor_(c_text(info.vendor)),
      url_(c_text(info.url)),
      manual_url_(c_text(info.manual_url.value_or(""))),
      support_url_(c_text(info.support_url.value_or(""))),
      version_(c_text(info.version)),
      description_(c_text(info.description)) {
  // create_plugin matches on the id, so an empty one is refused.
  if (id_.empty() || name_.empty()) korvel::stop("plug-in identity without an id or a name");
  for (const PluginFeature f : info.features) features_.push_back(clap_feature_text(f));
  // Ends the list for the host; added before data() is taken, because push_back may move the
  // array.
  features_.push_back(nullptr);
  descriptor_.clap_version = kClapVersion;
  descriptor_.id = id_.c_str();
  descriptor_.name = name_.c_str();
  descriptor_.vendor = vendor_.c_str();
  descriptor_.url = url_.c_str();
  // A link that was not given becomes null, not an empty string.
  descriptor_.manual_url = info.manual_url ? manual_url_.c_str() : nullptr;
  descriptor_.support_url = info.support_url ? support_url_.c_str() : nullptr;
  descriptor_.version = version_.c_str();
  descriptor_.description = description_.c_str();
  descriptor_.features = features_.data();
}

ClapFactory::ClapFactory(const PluginDefinition& definition)
    : definition_(definition), descriptor_(definition.info) {
  table_.owner = this;
  // Captureless lambdas convert to plain function pointers, hence the lookup through from().
  table_.table.get_plugin_count = [](const clap_plugin_factory* self) -> std::uint32_t {
    return from(self) != nullptr ? 1 : 0;
  };
  table_.table.get_plugin_descriptor = [](const clap_plugin_factory* self,
                                          std::uint32_t index) -> const clap_plugin_descriptor* {
    const ClapFactory* factory = from(self);
    return factory != nullptr && index == 0 ? factory->descriptor() : nullptr;
  };
  table_.table.create_plugin = [](const clap_plugin_factory* self, const clap_host* host,
                                  const char* plugin_id) -> const clap_plugin* {
    const ClapFactory* factory = from(self);
    if (factory == nullptr || plugin_id == nullptr ||
        std::strcmp(plugin_id, factory->descriptor()->id) != 0)
      return nullptr;
    // No exception may cross into the host's C code; failure is reported as null.
    try {
      return ClapPlugin::create(factory->definition_, factory->descriptor(), host);
    } catch (...) {
      return nullptr;
    }
  };
}

const ClapFactory* ClapFactory::from(const clap_plugin_factory* table) {
  static_assert(std::is_standard_layout_v<Table>);
  // The table is the first member of a standard-layout record: same address.
  return table == nullptr ? nullptr : reinterpret_cast<const Table*>(table)->owner;
}

}  // namespace fw::clap
