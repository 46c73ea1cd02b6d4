# The broker's own headers, seen through a folder that holds only them (links
# made here), so a cross build never sees the build machine's other headers.
set(BX_BROKER_HEADER_SOURCE "/usr/include" CACHE PATH "Folder holding the broker's mosquitto_plugin.h")
set(BX_BROKER_INCLUDE_DIR ${CMAKE_BINARY_DIR}/broker-include)
file(MAKE_DIRECTORY ${BX_BROKER_INCLUDE_DIR})
foreach(header mosquitto.h mosquitto_broker.h mosquitto_plugin.h mqtt_protocol.h)
  if(NOT EXISTS ${BX_BROKER_HEADER_SOURCE}/${header})
    message(FATAL_ERROR "${header} not found in ${BX_BROKER_HEADER_SOURCE}: install mosquitto-dev")
  endif()
  file(CREATE_LINK ${BX_BROKER_HEADER_SOURCE}/${header} ${BX_BROKER_INCLUDE_DIR}/${header} SYMBOLIC)
endforeach()
