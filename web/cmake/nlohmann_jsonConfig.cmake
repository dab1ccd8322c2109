# nlohmann-json for the wasm build: the header-only target over a folder that
# holds nothing but nlohmann/ (the distribution's own configuration adds the
# host's /usr/include, whose C headers must not reach a wasm compile).
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${BLORBMAP_WEB_JSON_INCLUDE}")
endif()
