// Writing a whole file safely: a temporary name in the same folder, written and fsync'ed, then
// a rename over the final name and an fsync of the folder. Readers see the old file or the new
// one, never a part, and a crash at any point leaves one of the two under the final name.
#pragma once

#include "rns/bytes.hpp"

#include <filesystem>
#include <optional>

namespace rns::detail {

// Writes bytes with the given permission bits; throws std::runtime_error on failure and leaves
// any previous file untouched.
void write_file_atomically(const std::filesystem::path& file, ByteView data, unsigned mode = 0600);
// The whole file, or nullopt when it cannot be opened.
std::optional<Bytes> read_file(const std::filesystem::path& file);

}  // namespace rns::detail
