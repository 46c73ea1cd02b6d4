# The Windows zip, made by CPack from the mingw build in BUILD_DIR: its name
# and its top folder carry VERSION, it holds exactly the DLL (and bx-auth.exe
# when WITH_TOOL, the version 5 module's DLL when WITH_V5), the README, the changelog and the examples, its
# mosquitto.conf excerpt names the DLL by a Windows path, and it unpacks into
# OUT_DIR/unpacked, where the DLL load cases then load the DLL from. Run as
# `cmake -P` by ctest.
foreach(input BUILD_DIR OUT_DIR VERSION WITH_TOOL WITH_V5)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "${input} not given")
  endif()
endforeach()

set(top mosquitto-bx-auth-${VERSION}-win64)
set(zip ${OUT_DIR}/${top}.zip)
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})

execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP -B ${OUT_DIR} WORKING_DIRECTORY ${BUILD_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${output}")
endif()
if(NOT EXISTS ${zip})
  file(GLOB made ${OUT_DIR}/*.zip)
  message(FATAL_ERROR "expected ${zip}; cpack made: ${made}")
endif()

set(expected
    ${top}/CHANGELOG.md
    ${top}/README.md
    ${top}/examples/bx_snapshot.txt
    ${top}/examples/dev_auth_service.py
    ${top}/examples/mosquitto-bx-auth.conf
    ${top}/mosquitto_bx_auth.dll)
if(WITH_TOOL)
  list(APPEND expected ${top}/bx-auth.exe)
endif()
if(WITH_V5)
  list(APPEND expected ${top}/mosquitto_bx_auth_v5.dll)
endif()
list(SORT expected)

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} RESULT_VARIABLE status OUTPUT_VARIABLE listing)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list ${zip}")
endif()
string(REPLACE "\n" ";" entries "${listing}")
set(files)
foreach(entry IN LISTS entries)
  if(entry AND NOT entry MATCHES "/$")
    list(APPEND files ${entry})
  endif()
endforeach()
list(SORT files)
if(NOT files STREQUAL expected)
  string(REPLACE ";" "\n  " expected_text "${expected}")
  string(REPLACE ";" "\n  " files_text "${files}")
  message(FATAL_ERROR "${zip} holds:\n  ${files_text}\nexpected:\n  ${expected_text}")
endif()

file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${OUT_DIR}/unpacked)
set(unpacked ${OUT_DIR}/unpacked/${top})
foreach(file IN LISTS expected)
  string(REPLACE "${top}/" "" name ${file})
  if(NOT EXISTS ${unpacked}/${name})
    message(FATAL_ERROR "${name} missing after unpacking into ${unpacked}")
  endif()
endforeach()

# The excerpt is pasted into a Windows broker's configuration as it stands.
file(STRINGS ${unpacked}/examples/mosquitto-bx-auth.conf plugin_lines REGEX "^plugin ")
if(NOT plugin_lines MATCHES "^plugin [A-Z]:\\\\.*\\\\mosquitto_bx_auth\\.dll$")
  message(FATAL_ERROR "the excerpt's plugin line is not a Windows path to the DLL: ${plugin_lines}")
endif()
# The version 5 module as a commented alternative, exactly when the zip holds it.
file(STRINGS ${unpacked}/examples/mosquitto-bx-auth.conf v5_lines REGEX "^#plugin ")
if(WITH_V5 AND NOT v5_lines MATCHES "^#plugin [A-Z]:\\\\.*\\\\mosquitto_bx_auth_v5\\.dll$")
  message(FATAL_ERROR "the excerpt does not name the version 5 DLL in a commented line: ${v5_lines}")
elseif(NOT WITH_V5 AND v5_lines)
  message(FATAL_ERROR "the excerpt names a version 5 DLL the zip does not hold: ${v5_lines}")
endif()
file(STRINGS ${unpacked}/examples/mosquitto-bx-auth.conf snapshot_lines REGEX "^plugin_opt_snapshot_path ")
if(NOT snapshot_lines MATCHES "^plugin_opt_snapshot_path [A-Z]:\\\\")
  message(FATAL_ERROR "the excerpt's snapshot path is not a Windows path: ${snapshot_lines}")
endif()
message(STATUS "${zip}: ${files}")
