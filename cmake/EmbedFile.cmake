file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
"#include <string_view>\n"
"namespace embedded {\n"
"namespace { constexpr unsigned char data[] = {\n${bytes}0x00};\n}\n"
"std::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(data), ${size}}; }\n"
"}\n")
