#pragma once
// MD5 digests as 32 lower-case hexadecimal characters.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kickstage {

std::string md5_hex(const uint8_t* data, size_t size);

}  // namespace kickstage
