# Turns one file into a C++ source holding its bytes:
#   cmake -DIN=... -DOUT=... -DNAME=... [-DSUBSTITUTE=from1|to1;from2|to2] -P embed.cmake
# SUBSTITUTE replaces texts (in the given order). The work is done on the hex form so that every
# byte, carriage returns included, is kept as it is.
function(bytes_of path out)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

function(bytes_of_text text out)
  file(WRITE "${OUT}.part" "${text}")
  bytes_of("${OUT}.part" hex)
  file(REMOVE "${OUT}.part")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

bytes_of("${IN}" body)
foreach(pair IN LISTS SUBSTITUTE)
  string(FIND "${pair}" "|" bar)
  string(SUBSTRING "${pair}" 0 ${bar} from)
  math(EXPR rest "${bar} + 1")
  string(SUBSTRING "${pair}" ${rest} -1 to)
  bytes_of_text("${from}" from_hex)
  bytes_of_text("${to}" to_hex)
  string(REPLACE "${from_hex}" "${to_hex}" body "${body}")
endforeach()

string(REGEX MATCHALL "0x" bytes "${body}")
list(LENGTH bytes size)
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <cstddef>\nnamespace twk::embedded {\nextern const unsigned char ${NAME}[] = {\n${body}0x00};\nextern const std::size_t ${NAME}_size = ${size};\n}\n")
