// Icon decoding without the operating system: the first icon group of a Windows executable's
// resources, icon files, and their BMP and PNG images, turned into straight-alpha RGBA pixels.
// Every parser takes bytes and checks each size and offset against them before use, so hostile
// files give errors, never reads outside the input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::approuting {

// RGBA, 4 bytes per pixel, rows top-down, straight (not premultiplied) alpha.
struct iconImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const iconImage&) const = default;
};

// Icons larger than this in either direction are refused.
inline constexpr int kMaxIconSide = 1024;
// An icon file or one icon image larger than this is refused.
inline constexpr size_t kMaxIconBytes = 2 << 20;

// Where the resource section of an executable is in its file.
struct peResourceSection {
  uint64_t fileOffset = 0;
  uint32_t fileSize = 0;
  uint32_t virtualAddress = 0;  // of the section
  uint32_t resourceRVA = 0;     // of the resource directory
};
// Reads the headers (the start of the file is enough: they are within its first 64 KiB).
Result<peResourceSection> parsePEHeaders(std::string_view head);
// The first icon group's image best fitting `size` from the section's bytes.
Result<iconImage> decodePEIcon(std::string_view section, const peResourceSection& where, int size);
// The image of an icon file best fitting `size`.
Result<iconImage> decodeIconFile(std::string_view ico, int size);
// One icon image: a PNG, or a device-independent bitmap of double height with its AND mask.
Result<iconImage> decodeIconImage(std::string_view data);

// Nearest-neighbour scaling to size × size.
iconImage resizeIcon(const iconImage& img, int size);
Result<std::string> pngBytes(const iconImage& img);

}  // namespace kelvor::approuting
