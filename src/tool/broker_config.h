// The plugin's options as the broker would hand them over, read from a
// broker configuration file: the auth_opt_* or plugin_opt_* lines after the
// plugin (or auth_plugin) line that loads this plugin, applied in order with
// the plugin's own option code.
#pragma once

#include <string>

#include "plugin/options.h"

namespace bx_tool {

// False with `error` ("FILE:LINE: why" or "FILE: why") when the file cannot
// be read, a plugin option line is malformed as the broker would refuse it,
// or no plugin line can be told to be this plugin's.
bool read_broker_config(const std::string& path, bx::plugin_options& options, std::string& error);

}  // namespace bx_tool
