// Whole-file reads and writes for the authority's tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace authority {

[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_file(const std::string& path);
// Writes through a temporary file and a rename, so a reader never sees half a file.
[[nodiscard]] bool write_file(const std::string& path, const std::string& data, bool secret = false);
// As write_file, but leaves the file (and its time stamp) alone when it already
// holds exactly these bytes, so dependants are not rebuilt for nothing.
[[nodiscard]] bool write_if_changed(const std::string& path, const std::string& data, bool secret = false);
// Fresh bytes from the system's random source; the tool stops if it cannot read it.
std::vector<std::uint8_t> random_bytes(std::size_t n);

}  // namespace authority
