/*
 * Decodes icons from raw bytes into the RGBA images of icon_decode.h. parsePEHeaders locates an
 * executable's resource section, and decodePEIcon walks its resource directories to the first icon
 * group and the icon chosen from it. decodeIconFile reads an icon file's own directory instead.
 * Both pass the chosen image to decodeIconImage, which sends PNG data to libpng and anything else
 * to the bitmap decoder; resizeIcon then scales the result to the requested size. Offsets and
 * lengths are checked with fits before reads, and pngBytes encodes an image back to PNG.
 */
#include "client/approuting/icon_decode.h"

#include <png.h>

#include <cstring>

namespace kelvor::approuting {

namespace {

// One shared error value for images refused for their size or kind.
const Error& invalidArgument() {
  static const Error e = Error::make("invalid argument");
  return e;
}

// Little-endian reads at off; callers check the range with fits first.
uint16_t u16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1])
                                                                  << 8);
}
uint32_t u32(std::string_view b, size_t off) {
  return static_cast<uint32_t>(u16(b, off)) | static_cast<uint32_t>(u16(b, off + 2)) << 16;
}
// True when len bytes from off lie inside b. Subtracting instead of adding keeps a huge off or len
// from wrapping around.
bool fits(std::string_view b, uint64_t off, uint64_t len) {
  return off <= b.size() && len <= b.size() - off;
}

// One entry of an icon directory (file or resource group).
struct dirEntry {
  int width;
  int height;
  // Colour depth from the directory entry, used only to break ties between equal sizes.
  int bits;
  // Byte count of the image; only icon files use it to bound the image slice.
  uint32_t bytes;
  uint32_t ref;  // file offset, or the RT_ICON id in a group
};

// The entry the system would load for a size: the exact size first, then the smallest larger
// one, then the largest; among equal sizes the deepest colour.
size_t bestEntry(const std::vector<dirEntry>& entries, int size) {
  // Lower ranks win, comparing first by class. For size 32, a 32 entry ranks (0,0), a 48 ranks
  // (1,48) ahead of a 64 at (1,64), and a 16 ranks (2,-16) behind a 24 at (2,-24). A later entry
  // replaces the best only with a lower rank, or an equal rank and strictly more bits, so ties
  // keep the earliest entry. An empty list still returns 0, so callers must supply at least one
  // entry.
  size_t best = 0;
  auto rank = [size](const dirEntry& e) {
    int side = std::max(e.width, e.height);
    if (side == size) return std::pair{0, 0};
    if (side > size) return std::pair{1, side};
    return std::pair{2, -side};
  };
  for (size_t i = 1; i < entries.size(); ++i) {
    auto a = rank(entries[i]);
    auto b = rank(entries[best]);
    if (a < b || (a == b && entries[i].bits > entries[best].bits)) best = i;
  }
  return best;
}

Result<iconImage> decodePNG(std::string_view data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    return Error::format("icon png: %s", img.message);
  }
  // Dimensions come from the header and are checked before the pixel buffer is sized, so an
  // oversized PNG is refused without allocating for it.
  if (img.width < 1 || img.height < 1 || img.width > kMaxIconSide || img.height > kMaxIconSide) {
    png_image_free(&img);
    return invalidArgument();
  }
  // Requesting RGBA makes libpng convert any colour type to 8-bit straight RGBA, for which
  // PNG_IMAGE_SIZE gives width*height*4 bytes.
  img.format = PNG_FORMAT_RGBA;
  iconImage out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    // The message is copied out of the image struct before png_image_free runs.
    std::string msg = img.message;
    png_image_free(&img);
    return Error::format("icon png: %s", msg.c_str());
  }
  return out;
}

Result<iconImage> decodeDIB(std::string_view b) {
  if (!fits(b, 0, 40)) return Error::make("icon bitmap: truncated header");
  // Fields of the 40-byte bitmap info header: its size, the width, the doubled height (colour rows
  // plus mask rows), the bit depth, the compression and the palette count.
  uint32_t hdr = u32(b, 0);
  int32_t w = static_cast<int32_t>(u32(b, 4));
  int32_t h2 = static_cast<int32_t>(u32(b, 8));
  uint16_t bits = u16(b, 14);
  uint32_t compression = u32(b, 16);
  uint32_t used = u32(b, 32);
  if (hdr < 40 || hdr > b.size()) return Error::make("icon bitmap: bad header size");
  // A monochrome icon has no colour bitmap at all.
  if (bits == 1) return invalidArgument();
  // Only uncompressed data is accepted, or bit-field masks at 32 bits. The 12 mask bytes are
  // skipped below, since pixels are always read as BGRA.
  if (compression != 0 && !(compression == 3 && bits == 32)) {
    return Error::make("icon bitmap: compressed");
  }
  // The stored height covers the colour rows and the AND mask together, so h is half of it; a
  // stored height of 1 gives 0 and is refused.
  int32_t h = h2 / 2;
  if (w < 1 || h < 1 || w > kMaxIconSide || h > kMaxIconSide) return invalidArgument();
  if (bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    return Error::format("icon bitmap: %d bits per pixel", bits);
  }
  // Only depths of 8 bits or less have a palette: its stated count, or 2^bits when that count is 0
  // (16 at 4 bits, 256 at 8).
  uint64_t paletteN = bits <= 8 ? (used ? used : (1u << bits)) : 0;
  if (paletteN > 256) return Error::make("icon bitmap: bad palette");
  uint64_t palOff = hdr + (compression == 3 ? 12 : 0);
  // Rows are padded to 4 bytes. At width 5 and 24 bits, (120 + 31) / 32 * 4 = 16 bytes; the 1-bit
  // mask of the same width takes (5 + 31) / 32 * 4 = 4 bytes per row.
  uint64_t stride = (static_cast<uint64_t>(w) * bits + 31) / 32 * 4;
  uint64_t xorOff = palOff + paletteN * 4;
  if (!fits(b, palOff, paletteN * 4) || !fits(b, xorOff, stride * h)) {
    return Error::make("icon bitmap: truncated pixels");
  }
  uint64_t maskStride = (static_cast<uint64_t>(w) + 31) / 32 * 4;
  uint64_t maskOff = xorOff + stride * h;
  // The mask is optional; when the data ends before it, the image is still decoded.
  bool hasMask = fits(b, maskOff, maskStride * h);

  iconImage out;
  out.width = w;
  out.height = h;
  out.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  bool anyAlpha = false;
  for (int y = 0; y < h; ++y) {
    size_t row = xorOff + static_cast<size_t>(h - 1 - y) * stride;  // rows are stored bottom-up
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &out.rgba[(static_cast<size_t>(y) * w + x) * 4];
      uint8_t bgra[4] = {0, 0, 0, 0};
      // 24- and 32-bit pixels are stored as BGR(A), and 24-bit ones keep alpha 0. At 4 bits the
      // even column is the high nibble; an index beyond the palette stays black.
      if (bits == 32 || bits == 24) {
        size_t at = row + static_cast<size_t>(x) * (bits / 8);
        for (int k = 0; k < bits / 8; ++k) bgra[k] = static_cast<uint8_t>(b[at + k]);
      } else {
        uint8_t byte = static_cast<uint8_t>(b[row + static_cast<size_t>(x) * bits / 8]);
        unsigned idx = bits == 8 ? byte : (x % 2 == 0 ? byte >> 4 : byte & 0x0f);
        if (idx < paletteN) {
          for (int k = 0; k < 3; ++k) bgra[k] = static_cast<uint8_t>(b[palOff + idx * 4 + k]);
        }
      }
      // Reorders BGRA into RGBA.
      px[0] = bgra[2];
      px[1] = bgra[1];
      px[2] = bgra[0];
      px[3] = bgra[3];
      anyAlpha = anyAlpha || bgra[3] != 0;
    }
  }
  // When no pixel carries alpha, the AND mask sets it instead. A set bit, taken most significant
  // first, makes the pixel transparent and anything else makes it opaque; without a mask the whole
  // image is opaque.
  if (!anyAlpha) {
    for (int y = 0; y < h; ++y) {
      size_t row = maskOff + static_cast<size_t>(h - 1 - y) * maskStride;
      for (int x = 0; x < w; ++x) {
        bool transparent =
            hasMask && (static_cast<uint8_t>(b[row + x / 8]) & (0x80 >> (x % 8))) != 0;
        out.rgba[(static_cast<size_t>(y) * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return out;
}

// Resource directory walking: one level at a time, every offset checked against the section.
struct resEntry {
  // A high bit in name marks a string name rather than a numeric id. In offset it marks a further
  // directory rather than a data entry, and the low 31 bits are relative to the resource
  // directory's start.
  uint32_t name;
  uint32_t offset;
};

Result<std::vector<resEntry>> resDir(std::string_view s, uint64_t off) {
  if (!fits(s, off, 16)) return Error::make("icon resources: truncated directory");
  // A 16-byte directory header ends in the counts of named entries and of id entries; all the
  // 8-byte entries follow it.
  uint64_t n = static_cast<uint64_t>(u16(s, off + 12)) + u16(s, off + 14);
  if (!fits(s, off + 16, n * 8)) return Error::make("icon resources: truncated directory");
  std::vector<resEntry> out;
  for (uint64_t i = 0; i < n; ++i) {
    out.push_back({u32(s, off + 16 + i * 8), u32(s, off + 20 + i * 8)});
  }
  return out;
}

// The data of the first language of resource (type, id); id 0 takes the first entry.
Result<std::string_view> resData(std::string_view s, const peResourceSection& w, uint32_t type,
                                 uint32_t id, bool first) {
  // base is where the resource directory starts within the section bytes; decodePEIcon refuses a
  // resourceRVA below virtualAddress before calling.
  uint64_t base = w.resourceRVA - w.virtualAddress;
  auto types = resDir(s, base);
  if (!types.ok()) return types.error();
  for (const auto& t : *types) {
    // At the type level, only a numeric type equal to type whose entry leads to a subdirectory is
    // followed. The first such type ends the search, found or not, through the break below.
    if ((t.name & 0x80000000u) || t.name != type || !(t.offset & 0x80000000u)) continue;
    auto names = resDir(s, base + (t.offset & 0x7fffffffu));
    if (!names.ok()) return names.error();
    for (const auto& n : *names) {
      // With first set, the first name entry is taken whatever its id; otherwise a numeric id must
      // match.
      if (!first && ((n.name & 0x80000000u) || n.name != id)) continue;
      if (!(n.offset & 0x80000000u)) return Error::make("icon resources: bad entry");
      auto langs = resDir(s, base + (n.offset & 0x7fffffffu));
      if (!langs.ok()) return langs.error();
      // Only the first language is used, and it must be a data entry whose address and size are
      // the first two fields of its 16 bytes.
      if (langs->empty() || (langs->front().offset & 0x80000000u)) {
        return Error::make("icon resources: bad entry");
      }
      uint64_t leaf = base + langs->front().offset;
      if (!fits(s, leaf, 16)) return Error::make("icon resources: truncated entry");
      uint32_t rva = u32(s, leaf);
      uint32_t size = u32(s, leaf + 4);
      // The data's address is virtual. Subtracting the section's address turns it into an offset
      // into the section bytes, which must hold all of the data.
      if (rva < w.virtualAddress || !fits(s, rva - w.virtualAddress, size)) {
        return Error::make("icon resources: data outside the section");
      }
      return s.substr(rva - w.virtualAddress, size);
    }
    break;
  }
  return Error::make("icon resources: not found");
}

}  // namespace

Result<peResourceSection> parsePEHeaders(std::string_view b) {
  if (!fits(b, 0, 64) || b[0] != 'M' || b[1] != 'Z') return Error::make("not an executable");
  // The 32-bit value at 0x3c locates the "PE\0\0" signature. The 20-byte file header follows it,
  // so the optional header starts 24 bytes after the signature; the section count sits at +6 and
  // the optional header size at +20.
  uint64_t pe = u32(b, 0x3c);
  if (!fits(b, pe, 24) || b.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
    return Error::make("not an executable");
  }
  uint16_t nsec = u16(b, pe + 6);
  uint16_t optSize = u16(b, pe + 20);
  uint64_t opt = pe + 24;
  if (!fits(b, opt, optSize) || optSize < 2) return Error::make("executable: truncated headers");
  uint16_t magic = u16(b, opt);
  // The data-directory count sits at 92 in a PE32 optional header (magic 0x10b) and at 108 in
  // PE32+ (0x20b). The 8-byte directories follow it, and the resource table is the third, so at
  // least three must exist and fit.
  uint64_t countOff = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
  if (!countOff) return Error::make("executable: unknown optional header");
  if (countOff + 4 > optSize || u32(b, opt + countOff) < 3 || countOff + 4 + 3 * 8 > optSize) {
    return Error::make("executable: no resources");
  }
  uint32_t rva = u32(b, opt + countOff + 4 + 2 * 8);
  if (rva == 0) return Error::make("executable: no resources");
  // The section table follows the optional header, 40 bytes per section.
  uint64_t sec = opt + optSize;
  if (!fits(b, sec, static_cast<uint64_t>(nsec) * 40)) {
    return Error::make("executable: truncated sections");
  }
  for (uint16_t i = 0; i < nsec; ++i) {
    uint64_t s = sec + i * 40ull;
    uint32_t vsize = u32(b, s + 8);
    uint32_t va = u32(b, s + 12);
    uint32_t rawSize = u32(b, s + 16);
    uint32_t rawPtr = u32(b, s + 20);
    // A section spans the larger of its virtual and raw sizes. The one containing the resource RVA
    // is returned with its raw file offset and size for the caller to read.
    uint64_t extent = std::max(vsize, rawSize);
    if (rva >= va && rva - va < extent) {
      return peResourceSection{rawPtr, rawSize, va, rva};
    }
  }
  return Error::make("executable: resources outside every section");
}

Result<iconImage> decodePEIcon(std::string_view section, const peResourceSection& where, int size) {
  if (where.resourceRVA < where.virtualAddress) return Error::make("icon resources: bad address");
  // Type 14 is the icon-group resource and type 3 a single icon. The group is taken by position,
  // the icon by the id its chosen entry names.
  auto group = resData(section, where, 14, 0, true);  // the first icon group
  if (!group.ok()) return group.error();
  std::string_view g = *group;
  // The group header holds a reserved word, type 1 for icons and the entry count. Each 14-byte
  // entry has width and height bytes where 0 means 256, the depth at +6, the byte count at +8 and
  // the icon's resource id at +12.
  if (!fits(g, 0, 6) || u16(g, 2) != 1) return Error::make("icon group: bad header");
  uint64_t n = u16(g, 4);
  if (n == 0 || !fits(g, 6, n * 14)) return Error::make("icon group: truncated");
  std::vector<dirEntry> entries;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t e = 6 + i * 14;
    int w = static_cast<uint8_t>(g[e]);
    int h = static_cast<uint8_t>(g[e + 1]);
    entries.push_back({w ? w : 256, h ? h : 256, u16(g, e + 6), u32(g, e + 8), u16(g, e + 12)});
  }
  const dirEntry& best = entries[bestEntry(entries, size)];
  auto data = resData(section, where, 3, best.ref, false);
  if (!data.ok()) return data.error();
  if (data->size() > kMaxIconBytes) return Error::make("icon: too large");
  auto img = decodeIconImage(*data);
  if (!img.ok()) return img.error();
  return resizeIcon(*img, size);
}

Result<iconImage> decodeIconFile(std::string_view b, int size) {
  // Here the whole file is size-limited before its directory is read. Entries take 16 bytes, with
  // the image's file offset at +12 in place of a resource id, and that range is checked against
  // the file before decoding.
  if (b.size() > kMaxIconBytes) return Error::make("icon file: too large");
  if (!fits(b, 0, 6) || u16(b, 0) != 0 || u16(b, 2) != 1)
    return Error::make("icon file: bad header");
  uint64_t n = u16(b, 4);
  if (n == 0 || !fits(b, 6, n * 16)) return Error::make("icon file: truncated");
  std::vector<dirEntry> entries;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t e = 6 + i * 16;
    int w = static_cast<uint8_t>(b[e]);
    int h = static_cast<uint8_t>(b[e + 1]);
    entries.push_back({w ? w : 256, h ? h : 256, u16(b, e + 6), u32(b, e + 8), u32(b, e + 12)});
  }
  const dirEntry& best = entries[bestEntry(entries, size)];
  if (!fits(b, best.ref, best.bytes)) return Error::make("icon file: image outside the file");
  auto img = decodeIconImage(b.substr(best.ref, best.bytes));
  if (!img.ok()) return img.error();
  return resizeIcon(*img, size);
}

Result<iconImage> decodeIconImage(std::string_view data) {
  // The eight-byte PNG signature selects libpng; any other data is tried as a bitmap.
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (data.substr(0, 8) == kPNG) return decodePNG(data);
  return decodeDIB(data);
}

// Each output pixel copies the source pixel at the scaled coordinate, computed in 64 bits: from 48
// to 32, x = 31 takes 31 * 48 / 32 = 46. An empty source gives a fully transparent square.
iconImage resizeIcon(const iconImage& img, int size) {
  iconImage out;
  out.width = out.height = size;
  out.rgba.assign(static_cast<size_t>(size) * size * 4, 0);
  if (img.width < 1 || img.height < 1) return out;
  for (int y = 0; y < size; ++y) {
    int sy = static_cast<int>(static_cast<int64_t>(y) * img.height / size);
    for (int x = 0; x < size; ++x) {
      int sx = static_cast<int>(static_cast<int64_t>(x) * img.width / size);
      std::memcpy(&out.rgba[(static_cast<size_t>(y) * size + x) * 4],
                  &img.rgba[(static_cast<size_t>(sy) * img.width + sx) * 4], 4);
    }
  }
  return out;
}

Result<std::string> pngBytes(const iconImage& img) {
  if (img.width < 1 || img.height < 1 ||
      img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return Error::make("png: bad image");
  }
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(img.width);
  p.height = static_cast<png_uint_32>(img.height);
  p.format = PNG_FORMAT_RGBA;
  // The first call, with no buffer, only reports the needed size. The second writes into a buffer
  // of that size, and the string is trimmed to the length actually written.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, img.rgba.data(), 0, nullptr)) {
    return Error::format("png: %s", p.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&p, out.data(), &size, 0, img.rgba.data(), 0, nullptr)) {
    return Error::format("png: %s", p.message);
  }
  out.resize(size);
  return out;
}

}  // namespace kelvor::approuting
