# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed.cmake
# Writes the bytes of INPUT as `extern const std::span<const unsigned char> kivo::assets::SYMBOL`.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <span>\n\nnamespace kivo::assets {\n"
  "namespace { const unsigned char data[${size}] = {\n${bytes}}; }\n"
  "extern const std::span<const unsigned char> ${SYMBOL}(data, ${size});\n}  // namespace kivo::assets\n")
