#pragma once

// The token cache: 16 raw bytes per token id in a file under the home
// directory (see token_path), shared by the processes of one user.

#include <cstdint>
#include <string>

namespace ravlet {

// Reads up to 16 bytes of a regular file, opened without following a
// symbolic link: the byte count, or -1 when there is no such file to use.
int read_token(const std::string& path, uint8_t token[16]);
// Creates or replaces the file (mode 0600, no symbolic link followed, only a
// regular file written), making its directory (mode 0700) when that is
// missing: the bytes written, or -1 when it cannot be opened.
int write_token(const std::string& path, const uint8_t token[16]);

}  // namespace ravlet
