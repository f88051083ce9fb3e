# Turns a resource file into a C++ source whose function returns the file's bytes.
# cmake -DINPUT=<file> -DOUTPUT=<source> -DFUNCTION=<name> -P EmbedResource.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _length)
math(EXPR _size "${_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Line breaks every 16 bytes keep the generated file readable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${_name}; edit that file instead.
#include <string_view>

namespace harbinode::resources {

namespace {
const unsigned char kBytes[${_size} + 1] = {
    ${_bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), ${_size}}; }

}  // namespace harbinode::resources
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
