# nlohmann-json, the header-only library the command-line tool reads and
# writes JSON with (Debian: nlohmann-json3-dev). Only the tool uses it. A
# native build finds it among the system headers; a cross build takes the
# build machine's copy through a folder of this build that holds nothing but
# a link to its nlohmann/ folder, so the target's include path gets no other
# header of the build machine. BX_JSON_INCLUDE names another folder holding
# nlohmann/json.hpp.
set(BX_JSON_INCLUDE "" CACHE PATH "Folder holding nlohmann/json.hpp; empty: searched")

if(BX_JSON_INCLUDE)
  set(bx_json_found ${BX_JSON_INCLUDE})
else()
  find_path(bx_json_found nlohmann/json.hpp PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
endif()
if(NOT bx_json_found OR NOT EXISTS ${bx_json_found}/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev (scripts/bootstrap) "
                      "or set BX_JSON_INCLUDE to the folder holding nlohmann/")
endif()

if(CMAKE_CROSSCOMPILING)
  set(BX_JSON_INCLUDE_DIR ${CMAKE_BINARY_DIR}/json-include)
  file(MAKE_DIRECTORY ${BX_JSON_INCLUDE_DIR})
  file(CREATE_LINK ${bx_json_found}/nlohmann ${BX_JSON_INCLUDE_DIR}/nlohmann SYMBOLIC)
else()
  set(BX_JSON_INCLUDE_DIR ${bx_json_found})
endif()
