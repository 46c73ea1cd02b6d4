# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package on Linux, a zip on Windows. Included after every installable
# target is defined: a target named here only `if(TARGET ...)` joins both
# when it exists.
include(GNUInstallDirs)

set(BX_PACKAGE_NAME mosquitto-bx-auth)

# The examples name the version 5 module, as a commented alternative to the
# plugin, only when this build makes it.
function(bx_conf_v5_alternative plugin_path)
  if(TARGET mosquitto_bx_auth_v5)
    set(BX_CONF_V5_ALTERNATIVE "# With mosquitto 2.1 or newer, the module below answers logins without
# holding up the broker; name it instead of the line above (one or the other).
#plugin ${plugin_path}
" PARENT_SCOPE)
  else()
    set(BX_CONF_V5_ALTERNATIVE "" PARENT_SCOPE)
  endif()
endfunction()

if(WIN32)
  # The zip is unpacked beside the broker's own files, so everything sits at
  # its top level and the examples in a folder of their own.
  set(BX_PLUGIN_DESTINATION .)
  set(BX_TOOL_DESTINATION .)
  set(BX_DOC_DESTINATION .)
  set(BX_CONF_EXAMPLE ${CMAKE_BINARY_DIR}/packaging/mosquitto-bx-auth.conf)
  bx_conf_v5_alternative("C:\\Program Files\\mosquitto\\mosquitto_bx_auth_v5.dll")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/mosquitto-bx-auth.conf.in ${BX_CONF_EXAMPLE} @ONLY)
  # The zip's name and the folder it unpacks into.
  set(BX_ZIP_NAME ${BX_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
else()
  # With the prefix /usr on Debian, CMAKE_INSTALL_LIBDIR is the multiarch
  # folder where the broker's own plugins live.
  set(BX_PLUGIN_DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(BX_TOOL_DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(BX_DOC_DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${BX_PACKAGE_NAME})
  # The conf.d example names the plugin where this install puts it.
  set(BX_INSTALLED_PLUGIN ${CMAKE_INSTALL_FULL_LIBDIR}/mosquitto_bx_auth${CMAKE_SHARED_MODULE_SUFFIX})
  set(BX_INSTALLED_PLUGIN_V5 ${CMAKE_INSTALL_FULL_LIBDIR}/mosquitto_bx_auth_v5${CMAKE_SHARED_MODULE_SUFFIX})
  set(BX_CONF_EXAMPLE ${CMAKE_BINARY_DIR}/packaging/mosquitto-bx-auth.conf)
  bx_conf_v5_alternative(${BX_INSTALLED_PLUGIN_V5})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/mosquitto-bx-auth.conf.in ${BX_CONF_EXAMPLE} @ONLY)
endif()

install(TARGETS mosquitto_bx_auth LIBRARY DESTINATION ${BX_PLUGIN_DESTINATION})
# The module for the broker's version 5 interface, when the broker's 2.1
# headers were found; a 2.0 broker refuses it with one line in its log.
if(TARGET mosquitto_bx_auth_v5)
  install(TARGETS mosquitto_bx_auth_v5 LIBRARY DESTINATION ${BX_PLUGIN_DESTINATION})
endif()
if(TARGET bx-auth)
  install(TARGETS bx-auth RUNTIME DESTINATION ${BX_TOOL_DESTINATION})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION ${BX_DOC_DESTINATION})
install(FILES ${BX_CONF_EXAMPLE} ${CMAKE_SOURCE_DIR}/examples/bx_snapshot.txt
        DESTINATION ${BX_DOC_DESTINATION}/examples)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/dev_auth_service.py DESTINATION ${BX_DOC_DESTINATION}/examples)

set(CPACK_PACKAGE_NAME ${BX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Authentication and authorization plugin for the Mosquitto MQTT broker")
set(CPACK_PACKAGE_DESCRIPTION "Checks every client login against an HTTP auth service, and every read, \
publish and subscribe against a fixed topic grammar, the login's session and a permission snapshot \
file. Users whose credential key changes in the snapshot are disconnected. Loaded by the broker \
through its plugin interface version 4.")
if(TARGET mosquitto_bx_auth_v5)
  string(APPEND CPACK_PACKAGE_DESCRIPTION " A second module, for mosquitto 2.1 and newer, uses the \
version 5 interface and answers logins without holding up the broker.")
endif()
set(BX_PACKAGE_CONTACT "mosquitto-bx-auth maintainers" CACHE STRING "The packages' maintainer")
set(CPACK_PACKAGE_CONTACT ${BX_PACKAGE_CONTACT})
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${BX_ZIP_NAME})
else()
  set(CPACK_GENERATOR DEB)
  # <name>_<version>_<architecture>.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "mosquitto (>= 2.0)")
  # The C and C++ runtime versions the binaries need, found by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
