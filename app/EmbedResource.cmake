# Run as a script: writes OUTPUT, a C++ source that holds the bytes of INPUT
# as detail::SYMBOL (with a NUL after them) and detail::SYMBOL_size.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
"// Generated from ${_name} by EmbedResource.cmake; edit the source file instead.
#include <cstddef>

namespace detail {
extern const unsigned char ${SYMBOL}[] = {
    ${_bytes}0x00};
extern const std::size_t ${SYMBOL}_size = ${_size};
}  // namespace detail
")
