// The broker's own plugin headers, in the order they need: the plugin
// header uses types that the broker header declares.
#pragma once

#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
