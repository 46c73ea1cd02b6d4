// The plugin's options as the broker would hand them over, read from a
// broker configuration file: the auth_opt_* or plugin_opt_* lines that
// follow the plugin (or auth_plugin) line that loads this plugin in the same
// file, up to the file's next plugin line, applied in order with the
// plugin's own option code. An include_dir line of the main file brings in
// its folder's *.conf files there, as the broker reads them (Debian's
// configuration keeps the plugin's lines in conf.d); a file's option lines
// never go to a plugin line of another file, except through mosquitto 2.1's
// plugin_use, which names a plugin a plugin_load line loaded.
#pragma once

#include <string>

#include "plugin/options.h"

namespace bx_tool {

// False with `error` ("FILE:LINE: why" or "FILE: why") when the file or an
// included one cannot be read, an include_dir line is one the broker would
// refuse, a plugin option line is malformed or has no plugin line before it
// in its file (the broker refuses both), or no plugin line can be told to be
// this plugin's.
bool read_broker_config(const std::string& path, bx::plugin_options& options, std::string& error);

}  // namespace bx_tool
