/*
 * Builds icon bitmaps, icon files and a minimal 64-bit Windows executable byte by byte, then
 * checks the icon decoder, the process's icon cache and the AppIcon operation against them. The
 * builders nest: dib produces one image's bytes, icoFile wraps one or more images in an icon
 * directory, and peWithIcon stores the first image in a resource section. The decoding tests
 * compare chosen pixels of the 64×64 result with the colours drawn. The hostile-input tests each
 * corrupt one field of otherwise valid bytes. The app tests go through a catalogue held by a
 * core::App under a temporary root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "client/approuting/icon_decode.h"
#include "client/approuting/icons.h"
#include "client/approuting/ops.h"
#include "client/core/testenv.h"
#include "internal/base/encoding.h"

namespace kelvor::approuting {
namespace {

using Pixel = std::array<uint8_t, 4>;  // r, g, b, a
using PixelFn = std::function<Pixel(int x, int y)>;
using MaskFn = std::function<bool(int x, int y)>;  // true: transparent

// Appends v little-endian, low byte first, as both formats store integers; 0x1234 becomes 0x34
// then 0x12.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
// Two little-endian halves with the low half first, so 40 is written as the bytes 28 00 00 00 in
// hex.
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}
// Overwrites four bytes in place, low byte first; the string must already reach at+4, since set32
// never grows it.
void set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A device-independent bitmap as icons store it: header, palette, bottom-up colour rows, AND mask.
std::string dib(int w, int h, int bits, const PixelFn& px, const MaskFn& mask,
                const std::vector<Pixel>& palette = {}) {
  std::string s;
  put32(s, 40);
  put32(s, static_cast<uint32_t>(w));
  // The stored height counts the colour rows and the mask rows together, so an icon of side 16
  // records 32.
  put32(s, static_cast<uint32_t>(h * 2));
  put16(s, 1);
  put16(s, static_cast<uint16_t>(bits));
  // Six more header fields stay zero, except the fifth, which carries the palette's length.
  for (int i = 0; i < 6; ++i) put32(s, i == 4 ? static_cast<uint32_t>(palette.size()) : 0);
  // Palette entries are stored as blue, green, red and then a zero byte, so kRed is written as 00
  // 00 FF 00.
  for (const auto& p : palette) {
    s.push_back(static_cast<char>(p[2]));
    s.push_back(static_cast<char>(p[1]));
    s.push_back(static_cast<char>(p[0]));
    s.push_back(0);
  }
  // Rows are padded to a multiple of four bytes: 16 pixels at 8 bits need 16 bytes, and 10 pixels
  // at 8 bits need 12.
  size_t stride = (static_cast<size_t>(w) * bits + 31) / 32 * 4;
  // The bottom row is written first, so y = h-1 comes first in the file.
  for (int y = h - 1; y >= 0; --y) {
    std::string row(stride, '\0');
    for (int x = 0; x < w; ++x) {
      Pixel p = px(x, y);
      if (bits == 32) {
        row[x * 4] = static_cast<char>(p[2]);
        row[x * 4 + 1] = static_cast<char>(p[1]);
        row[x * 4 + 2] = static_cast<char>(p[0]);
        row[x * 4 + 3] = static_cast<char>(p[3]);
      } else {  // 8 bits: the pixel's red byte is its palette index
        row[x] = static_cast<char>(p[0]);
      }
    }
    s += row;
  }
  // The mask has one bit per pixel, with the leftmost pixel in the most significant bit, and is
  // also padded to four bytes: a 16-pixel row takes 4 bytes, of which two are used.
  size_t mstride = (static_cast<size_t>(w) + 31) / 32 * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::string row(mstride, '\0');
    for (int x = 0; x < w; ++x) {
      if (mask(x, y)) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    }
    s += row;
  }
  return s;
}

// One image for icoFile or peWithIcon: its side in pixels, the bits per pixel recorded in the
// directory, and the image's bytes (a dib or a PNG).
struct entry {
  int side;
  int bits;
  std::string data;
};

std::string icoFile(const std::vector<entry>& entries) {
  std::string s;
  put16(s, 0);
  put16(s, 1);
  put16(s, static_cast<uint16_t>(entries.size()));
  // Image data begins after the 6-byte header and one 16-byte record per image; with two images,
  // the first starts at 38 and the second right after it.
  uint32_t off = static_cast<uint32_t>(6 + 16 * entries.size());
  for (const auto& e : entries) {
    // A side of 256 or more is recorded as 0 in its single byte, since the icon format reads 0 as
    // 256.
    s.push_back(static_cast<char>(e.side >= 256 ? 0 : e.side));
    s.push_back(static_cast<char>(e.side >= 256 ? 0 : e.side));
    s.push_back(0);
    s.push_back(0);
    put16(s, 1);
    put16(s, static_cast<uint16_t>(e.bits));
    put32(s, static_cast<uint32_t>(e.data.size()));
    put32(s, off);
    off += static_cast<uint32_t>(e.data.size());
  }
  for (const auto& e : entries) s += e.data;
  return s;
}

// A 64-bit Windows executable with one resource section holding one icon group.
std::string peWithIcon(const std::vector<entry>& icons) {
  // The resource section's virtual address; data entries hold image-relative addresses, so each
  // payload's address is this value plus its place in the section.
  const uint32_t va = 0x1000;
  // The first 160 bytes hold the directory tree and two data entries; the icon and group payloads
  // are appended after them.
  std::string rsrc(160, '\0');
  // Sets the count of id entries in the 16-byte directory header at `at`; its entries follow at
  // at+16.
  auto dir = [&](size_t at, uint16_t n) { rsrc[at + 14] = static_cast<char>(n); };
  // Writes one 8-byte directory entry: an offset with the top bit set points to a sub-directory,
  // one without it to a data entry.
  auto ent = [&](size_t at, uint32_t name, uint32_t off) {
    set32(rsrc, at, name);
    set32(rsrc, at + 4, off);
  };
  // Types RT_ICON (3) and RT_GROUP_ICON (14); one name each; one language each.
  dir(0, 2);
  ent(16, 3, 0x80000000u | 32);
  ent(24, 14, 0x80000000u | 56);
  dir(32, 1);
  ent(48, 1, 0x80000000u | 80);
  dir(56, 1);
  ent(72, 1, 0x80000000u | 104);
  dir(80, 1);
  // Both language leaves are data entries, the icon's at 128 and the group's at 144, each holding
  // an address and a size.
  ent(96, 1033, 128);
  dir(104, 1);
  ent(120, 1033, 144);
  // Only the first icon of the group is stored as RT_ICON 1; the group lists it as id 1.
  std::string icon = icons.front().data;
  // The group resource: a 6-byte header for one image, then one record that ends with the icon's
  // resource id instead of a file offset.
  std::string group;
  put16(group, 0);
  put16(group, 1);
  put16(group, 1);
  group.push_back(static_cast<char>(icons.front().side));
  group.push_back(static_cast<char>(icons.front().side));
  group.push_back(0);
  group.push_back(0);
  put16(group, 1);
  put16(group, static_cast<uint16_t>(icons.front().bits));
  put32(group, static_cast<uint32_t>(icon.size()));
  put16(group, 1);
  // The icon data sits right after the 160 bytes, and the group right after the icon.
  set32(rsrc, 128, va + 160);
  set32(rsrc, 132, static_cast<uint32_t>(icon.size()));
  set32(rsrc, 144, va + 160 + static_cast<uint32_t>(icon.size()));
  set32(rsrc, 148, static_cast<uint32_t>(group.size()));
  rsrc += icon + group;

  // The headers fill the first 0x200 bytes and the resource section starts there, which is why the
  // hostile tests give decodePEIcon the bytes from 0x200 onward.
  std::string pe(0x200, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  // The header offset at 0x3c points to the signature placed at 0x40.
  set32(pe, 0x3c, 0x40);
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  pe[0x44] = static_cast<char>(0x64);
  pe[0x45] = static_cast<char>(0x86);
  pe[0x46] = 1;    // one section
  pe[0x54] = 240;  // optional header size
  size_t opt = 0x58;
  pe[opt] = 0x0b;
  pe[opt + 1] = 0x02;
  // Sixteen data directories of eight bytes each follow at opt+112; the third, at opt+128, holds
  // the resource table's address and size.
  set32(pe, opt + 108, 16);
  set32(pe, opt + 112 + 16, va);
  set32(pe, opt + 112 + 20, static_cast<uint32_t>(rsrc.size()));
  // The section table starts right after the 240-byte optional header, at 0x148.
  size_t sec = opt + 240;
  pe.replace(sec, 5, ".rsrc");
  // The section's virtual size, virtual address, raw size and file offset; its raw data begins at
  // 0x200, right after the padded headers.
  set32(pe, sec + 8, static_cast<uint32_t>(rsrc.size()));
  set32(pe, sec + 12, va);
  set32(pe, sec + 16, static_cast<uint32_t>(rsrc.size()));
  set32(pe, sec + 20, 0x200);
  return pe + rsrc;
}

// Reads the pixel at (x, y) from row-major RGBA data, four bytes per pixel; there is no bounds
// check, so callers keep x and y below the image's sides.
Pixel at(const iconImage& img, int x, int y) {
  const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Fills a side×side image row by row from px, in the layout that at reads.
iconImage image(int side, const PixelFn& px) {
  iconImage img{side, side, {}};
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      Pixel p = px(x, y);
      img.rgba.insert(img.rgba.end(), p.begin(), p.end());
    }
  }
  return img;
}

const Pixel kRed{255, 0, 0, 255};
const Pixel kBlue{0, 0, 255, 255};
const Pixel kHalfGreen{0, 255, 0, 128};
// A pixel the mask cuts out keeps its colour and loses only its alpha.
const Pixel kCutRed{255, 0, 0, 0};
const MaskFn kNoMask = [](int, int) { return false; };

TEST(IconDecodeTest, FilesAndExecutablesGiveTheRightPixels) {
  // 32-bit with its own alpha: straight alpha is kept, the mask ignored.
  std::string alpha32 = dib(
      32, 32, 32, [](int x, int y) { return y < 16 ? kHalfGreen : kRed; },
      [](int, int) { return true; });
  // 8-bit without alpha: the mask decides, here the top-left quadrant is cut out.
  std::string indexed8 = dib(
      16, 16, 8,
      [](int x, int) {
        // The red byte is read as the palette index: columns 0 to 7 take entry 0 (red) and columns
        // 8 to 15 take entry 1 (blue).
        return Pixel{static_cast<uint8_t>(x < 8 ? 0 : 1), 0, 0, 0};
      },
      [](int x, int y) { return x < 8 && y < 8; }, {kRed, kBlue});
  // A 48×48 PNG whose left half is semi-transparent green and right half blue; scaled to 64, the
  // split falls at x = 32.
  auto png = pngBytes(image(48, [](int x, int y) { return x < 24 ? kHalfGreen : kBlue; }));
  ASSERT_TRUE(png.ok());

  // A 32×32 image doubles to 64, so the green half ends at result row 31; the 16×16 indexed image
  // quadruples, so its cut 8×8 quadrant fills 0..31 both ways. With only 16- and 48-pixel images
  // on offer, the 48-pixel PNG is chosen, so (0,0) is green rather than the small image's cut red.
  struct Case {
    const char* name;
    std::string file;
    bool exe;
    // Each expectation pairs an x,y position in the 64×64 result with the pixel expected there.
    std::vector<std::pair<std::array<int, 2>, Pixel>> want;
  } cases[] = {
      {"ico 32-bit",
       icoFile({{32, 32, alpha32}}),
       false,
       {{{0, 0}, kHalfGreen}, {{63, 31}, kHalfGreen}, {{0, 32}, kRed}, {{63, 63}, kRed}}},
      {"ico 8-bit with mask",
       icoFile({{16, 8, indexed8}}),
       false,
       {{{0, 0}, kCutRed},
        {{31, 31}, kCutRed},
        {{32, 0}, kBlue},
        {{0, 32}, kRed},
        {{63, 63}, kBlue}}},
      {"ico png",
       icoFile({{48, 32, *png}}),
       false,
       {{{0, 0}, kHalfGreen}, {{31, 63}, kHalfGreen}, {{32, 0}, kBlue}, {{63, 63}, kBlue}}},
      {"ico takes its largest image when none reaches 64",
       icoFile({{16, 8, indexed8}, {48, 32, *png}}),
       false,
       {{{0, 0}, kHalfGreen}}},
      {"executable",
       peWithIcon({{32, 32, alpha32}}),
       true,
       {{{5, 5}, kHalfGreen}, {{60, 60}, kRed}}},
  };
  // mkdtemp replaces the X's in place, so afterwards tmpl names the created directory.
  char tmpl[] = "/tmp/kelvor-icons-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension matters: extractAppIconPNG reads .ico files as icons and every other file as
    // an executable.
    std::string path = std::string(tmpl) + "/" + (c.exe ? "game.exe" : "game.ico");
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    std::ofstream(path, std::ios::binary) << c.file;
    auto img = extractAppIconPNG(path);
    ASSERT_TRUE(img.ok()) << img.error().message();
    EXPECT_EQ(img->width, 64);
    EXPECT_EQ(img->height, 64);
    for (const auto& [xy, px] : c.want) {
      SCOPED_TRACE(std::to_string(xy[0]) + "," + std::to_string(xy[1]));
      EXPECT_EQ(at(*img, xy[0], xy[1]), px);
    }
    // The PNG carries exactly these pixels.
    auto encoded = pngBytes(*img);
    ASSERT_TRUE(encoded.ok());
    auto back = decodeIconImage(*encoded);
    ASSERT_TRUE(back.ok());
    // The PNG round trip must reproduce the width, height and every byte, alpha included.
    EXPECT_EQ(*back, *img);
  }
  std::filesystem::remove_all(tmpl);
}

TEST(IconDecodeTest, HostileInputsAreErrors) {
  // A valid 8×8 32-bit bitmap; each copy below breaks one field of it.
  std::string good = dib(
      8, 8, 32, [](int, int) { return kRed; }, kNoMask);
  std::string mono = dib(
      8, 8, 32, [](int, int) { return kRed; }, kNoMask);
  mono[14] = 1;  // one bit per pixel: no colour bitmap
  std::string wide = good;
  // The width field at header offset 4 becomes 5000 while the data stays 8 pixels wide.
  set32(wide, 4, 5000);
  std::string ico = icoFile({{8, 32, good}});
  std::string outside = ico;
  // Offset 18 is the first directory record's data offset (the 6-byte header plus 12), moved far
  // past the end of the file.
  set32(outside, 6 + 12, 0x7ffffff0);
  std::string pe = peWithIcon({{8, 32, good}});
  std::string badRva = pe;
  set32(badRva, 0x200 + 128, 0x10);  // icon data before the section
  std::string loopDir = pe;
  set32(loopDir, 0x200 + 52, 0x80000000u | 0x7fffff00);  // sub-directory far outside
  // The cut cases: 100 bytes end inside the 8×8 bitmap's colour rows; the first 0x100 bytes of the
  // executable end inside its optional header, before the section table at 0x148; the first 6
  // bytes of the icon file keep its header but none of its directory.
  struct Case {
    const char* name;
    std::function<bool()> fails;
  } cases[] = {
      {"monochrome", [&] { return !decodeIconImage(mono).ok(); }},
      {"too wide", [&] { return !decodeIconImage(wide).ok(); }},
      {"truncated bitmap", [&] { return !decodeIconImage(good.substr(0, 100)).ok(); }},
      {"bad png", [&] { return !decodeIconImage(std::string("\x89PNG\r\n\x1a\nxx", 10)).ok(); }},
      {"image outside the file", [&] { return !decodeIconFile(outside, 64).ok(); }},
      {"empty directory", [&] { return !decodeIconFile(ico.substr(0, 6), 64).ok(); }},
      {"3 MiB icon file",
       [&] { return !decodeIconFile(ico + std::string(3 << 20, '\0'), 64).ok(); }},
      {"not an executable", [&] { return !parsePEHeaders("MZ").ok(); }},
      {"truncated headers", [&] { return !parsePEHeaders(pe.substr(0, 0x100)).ok(); }},
      {"data address outside the section",
       [&] {
         // If the headers failed to parse, the case reports false, so it can only pass through
         // decodePEIcon's refusal of the section bytes.
         auto w = parsePEHeaders(badRva);
         return w.ok() && !decodePEIcon(badRva.substr(0x200), *w, 32).ok();
       }},
      {"directory outside the section",
       [&] {
         auto w = parsePEHeaders(loopDir);
         return w.ok() && !decodePEIcon(loopDir.substr(0x200), *w, 32).ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.fails());
  }
  // The untouched executable decodes, so the cases above fail for their own fault.
  auto w = parsePEHeaders(pe);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(decodePEIcon(pe.substr(0x200), *w, 32).ok());
}

// The cache holds 256 entries by default; after p0..p255 are added and p0 is read, p1 has the
// smallest use count, so adding p256 evicts p1 and nothing else.
TEST(IconCacheTest, EvictsTheLeastRecentlyUsed) {
  appIconCache cache;
  for (int i = 0; i < 256; ++i) cache.put({"p" + std::to_string(i), 1, 1}, "d");
  std::string d;
  ASSERT_TRUE(cache.get({"p0", 1, 1}, d));  // p0 is now the newest; p1 the oldest
  cache.put({"p256", 1, 1}, "d");
  EXPECT_TRUE(cache.get({"p0", 1, 1}, d));
  EXPECT_FALSE(cache.get({"p1", 1, 1}, d));
  EXPECT_TRUE(cache.get({"p2", 1, 1}, d));
  EXPECT_FALSE(cache.get({"p2", 2, 1}, d));  // another modification time misses
}

class AppIconTest : public core::testing::TempRoot {};

TEST_F(AppIconTest, DataURLsFollowTheFile) {
  core::App app(core::AppConfig{});
  std::string dir = (root / "apps").string();
  // A directory named like an executable, so the path exists but is not a regular file.
  std::filesystem::create_directories(dir + "/folder.exe");
  // Builds a one-image, 32-bit icon file of a single flat colour.
  auto ico = [](const Pixel& p, int side) {
    return icoFile({{side, 32,
                     dib(
                         side, side, 32, [p](int, int) { return p; }, kNoMask)}});
  };
  std::ofstream(dir + "/a.ico", std::ios::binary) << ico(kRed, 16);
  // AppIcon accepts only .exe and .ico paths, so this file yields an empty string before it is
  // read.
  std::ofstream(dir + "/lib.dll", std::ios::binary) << peWithIcon({{16, 32, ico(kRed, 16)}});
  // Starts with the executable signature but has no valid headers, so parsing fails.
  std::ofstream(dir + "/plain.exe", std::ios::binary) << "MZ not really";
  {
    // The catalogue is filled under its lock, and catalogAt is set to the app clock's current
    // time.
    std::lock_guard lock(app.catalogMu);
    for (const char* name : {"a.ico", "lib.dll", "folder.exe", "missing.exe", "plain.exe"}) {
      appDefinition d;
      d.ID = name;
      d.IconPath = dir + "/" + name;
      app.catalog.push_back(d);
    }
    app.catalogAt = app.clock().now();
  }
  // Strips the PNG data-URL prefix, then decodes the base64 and the PNG; any failure yields an
  // empty image, which the width check then rejects.
  auto decode = [](const std::string& url) -> iconImage {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    auto raw = base64Decode(url.substr(prefix.size()));
    if (!raw.ok()) return {};
    auto img = decodeIconImage(std::string(raw->begin(), raw->end()));
    return img.ok() ? *img : iconImage{};
  };
  iconImage first = decode(AppIcon(app, "a.ico"));
  ASSERT_EQ(first.width, 64);
  EXPECT_EQ(at(first, 10, 10), kRed);
  // The second call is served from the cache and must return the same string.
  EXPECT_EQ(AppIcon(app, "a.ico"), AppIcon(app, "a.ico"));
  // A replaced file (another size) is read again, not served from the cache.
  std::ofstream(dir + "/a.ico", std::ios::binary) << ico(kBlue, 32);
  // The new file is 32 pixels wide instead of 16, so its size, which is part of the cache key,
  // differs even if its modification time does not.
  EXPECT_EQ(at(decode(AppIcon(app, "a.ico")), 10, 10), kBlue);
  for (const char* id : {"lib.dll", "folder.exe", "missing.exe", "plain.exe", "unknown"}) {
    SCOPED_TRACE(id);
    // Each gives an empty string: a wrong extension, a directory, a missing file, unparseable
    // headers, and an id not in the catalogue.
    EXPECT_EQ(AppIcon(app, id), "");
  }
  // Only the missing file makes catalogIconPath fail, and its message is fixed.
  EXPECT_EQ(catalogIconPath(app, "missing.exe").error().message(), "App icon is unavailable.");
  // The page reaches the same answers through the bound operation.
  core::OperationTable table;
  bindAppRoutingOperations(table);
  for (const char* id : {"a.ico", "lib.dll"}) {
    // Arguments arrive as a JSON array whose first element is the id.
    auto r = table.call(app, "AppIcon", Json::array({id}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->get<std::string>(), AppIcon(app, id));
  }
}

}  // namespace
}  // namespace kelvor::approuting
