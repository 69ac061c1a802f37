# quarnel_embedded_config(TARGET JSON_FILE): a static library holding
# JSON_FILE as the launcher's compiled-in configuration document. The file is
# re-embedded whenever it changes.
set(QUARNEL_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_config.cmake" CACHE INTERNAL "")
function(quarnel_embedded_config target json)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${json} -DOUTPUT=${out} -P "${QUARNEL_EMBED_SCRIPT}"
    DEPENDS "${json}" "${QUARNEL_EMBED_SCRIPT}"
    COMMENT "Embedding ${json}")
  add_library(${target} OBJECT "${out}")
endfunction()
