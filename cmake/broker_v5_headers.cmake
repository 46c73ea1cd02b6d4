# The broker's 2.1 headers, which the version 5 module needs (its delayed
# login call and the tick's next_ms): from BX_BROKER_V5_INCLUDE when set, else
# an installed broker whose headers declare the delayed login call, else the
# include/ folder of the broker source vendored in third_party/mosquitto/ (or
# in $BX_VENDOR_DIR when set), extracted into this build. So every build of a
# checkout makes the module; BX_BROKER_V5_INCLUDE_DIR is left empty, and the
# module not built, only when the vendored tarball was removed.
set(BX_BROKER_V5_INCLUDE "" CACHE PATH "Folder holding the broker's 2.1 headers (mosquitto/broker.h); empty: searched")
set(BX_BROKER_V5_INCLUDE_DIR "")

function(bx_headers_can_complete_later folder result)
  set(${result} FALSE PARENT_SCOPE)
  if(EXISTS ${folder}/mosquitto/broker.h)
    file(STRINGS ${folder}/mosquitto/broker.h declared REGEX "mosquitto_complete_basic_auth")
    if(declared)
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

if(BX_BROKER_V5_INCLUDE)
  bx_headers_can_complete_later(${BX_BROKER_V5_INCLUDE} usable)
  if(NOT usable)
    message(FATAL_ERROR "BX_BROKER_V5_INCLUDE=${BX_BROKER_V5_INCLUDE} holds no 2.1 mosquitto/broker.h")
  endif()
  set(BX_BROKER_V5_INCLUDE_DIR ${BX_BROKER_V5_INCLUDE})
elseif(NOT CMAKE_CROSSCOMPILING)
  bx_headers_can_complete_later(/usr/include usable)
  if(usable)
    set(BX_BROKER_V5_INCLUDE_DIR /usr/include)
  endif()
endif()

if(NOT BX_BROKER_V5_INCLUDE_DIR)
  set(bx_vendored_tarball "")
  foreach(folder $ENV{BX_VENDOR_DIR} ${CMAKE_SOURCE_DIR}/third_party/mosquitto)
    if(EXISTS ${folder}/mosquitto-2.1.2.tar.gz)
      set(bx_vendored_tarball ${folder}/mosquitto-2.1.2.tar.gz)
      break()
    endif()
  endforeach()
  if(bx_vendored_tarball)
    set(bx_extracted ${CMAKE_BINARY_DIR}/broker-v5-source)
    if(NOT EXISTS ${bx_extracted}/mosquitto-2.1.2/include/mosquitto/broker.h)
      file(ARCHIVE_EXTRACT INPUT ${bx_vendored_tarball} DESTINATION ${bx_extracted}
           PATTERNS mosquitto-2.1.2/include)
    endif()
    bx_headers_can_complete_later(${bx_extracted}/mosquitto-2.1.2/include usable)
    if(usable)
      set(BX_BROKER_V5_INCLUDE_DIR ${bx_extracted}/mosquitto-2.1.2/include)
    endif()
  endif()
endif()

if(BX_BROKER_V5_INCLUDE_DIR)
  message(STATUS "mosquitto_bx_auth_v5: broker 2.1 headers in ${BX_BROKER_V5_INCLUDE_DIR}")
else()
  message(STATUS "mosquitto_bx_auth_v5 is not built: no broker 2.1 headers found "
                 "(set BX_BROKER_V5_INCLUDE to a 2.1 include/ folder)")
endif()
