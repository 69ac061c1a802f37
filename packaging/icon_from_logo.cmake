# Makes the application icon from the page's logo: its square mark (the
# first 96 × 96 units) without the word beside it.
# usage: cmake -DINPUT=logo.svg -DOUTPUT=icon.svg -P icon_from_logo.cmake
file(READ "${INPUT}" svg)
string(REPLACE "viewBox=\"0 0 360 96\"" "viewBox=\"0 0 96 96\" width=\"96\" height=\"96\"" icon "${svg}")
if(icon STREQUAL svg)
  message(FATAL_ERROR "${INPUT}: no viewBox=\"0 0 360 96\"; the icon crop needs updating with the logo")
endif()
string(REGEX REPLACE "[ \t]*<text[^>]*>[^<]*</text>\n?" "" icon "${icon}")
string(REPLACE " role=\"img\" aria-label=\"Quarnel\"" "" icon "${icon}")
file(WRITE "${OUTPUT}.tmp" "${icon}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
