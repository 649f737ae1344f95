# Turns a binary file into a C++ source holding its bytes.
file(READ ${ENTRADA} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," cuerpo "${hex}")
file(WRITE ${SALIDA} "#include <cstddef>\n#include <cstdint>\nnamespace recursos {\nextern const std::uint8_t kIconoPng[] = {${cuerpo}};\nextern const std::size_t kIconoPngTam = ${bytes};\n}\n")
