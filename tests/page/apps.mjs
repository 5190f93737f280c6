// Apps on disk for the program's own discovery to find: Steam games in a native Steam library
// under the test's LOCALAPPDATA and a launcher under its ProgramFiles. Their executables are
// Windows executables that carry one icon (a PNG in the resource section), so the icons the
// page shows come through the program's AppIcon from the files themselves.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

// A side × side RGBA PNG: a rounded square of `color` with a lighter band, on transparency.
export function iconPng(side, [r, g, b]) {
  const rows = [];
  for (let y = 0; y < side; y++) {
    const row = Buffer.alloc(1 + side * 4);
    for (let x = 0; x < side; x++) {
      const edge = Math.min(x, y, side - 1 - x, side - 1 - y);
      const corner = Math.hypot(Math.max(0, 6 - x, x - (side - 7)), Math.max(0, 6 - y, y - (side - 7)));
      const inside = edge >= 0 && corner <= 6;
      const band = y > side * 0.42 && y < side * 0.58;
      const k = band ? 1.35 : 1;
      row.set([Math.min(255, r * k), Math.min(255, g * k), Math.min(255, b * k), inside ? 255 : 0], 1 + x * 4);
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A 64-bit Windows executable whose only section is its resources: one icon group naming one
// icon, the PNG `png` of side `side`.
export function exeWithIcon(png, side) {
  const va = 0x1000;
  const rsrc = Buffer.alloc(160);
  const dir = (at, n) => rsrc.writeUInt16LE(n, at + 14);
  const ent = (at, name, off) => {
    rsrc.writeUInt32LE(name, at);
    rsrc.writeUInt32LE(off >>> 0, at + 4);
  };
  // Types 3 (icon) and 14 (icon group), one name and one language each.
  dir(0, 2);
  ent(16, 3, 0x80000000 | 32);
  ent(24, 14, 0x80000000 | 56);
  dir(32, 1);
  ent(48, 1, 0x80000000 | 80);
  dir(56, 1);
  ent(72, 1, 0x80000000 | 104);
  dir(80, 1);
  ent(96, 1033, 128);
  dir(104, 1);
  ent(120, 1033, 144);
  const group = Buffer.alloc(20);
  group.writeUInt16LE(1, 2); // type: icon
  group.writeUInt16LE(1, 4); // one entry
  group[6] = side % 256;
  group[7] = side % 256;
  group.writeUInt16LE(1, 10); // planes
  group.writeUInt16LE(32, 12); // bits per pixel
  group.writeUInt32LE(png.length, 14);
  group.writeUInt16LE(1, 18); // icon id 1
  rsrc.writeUInt32LE(va + 160, 128);
  rsrc.writeUInt32LE(png.length, 132);
  rsrc.writeUInt32LE(va + 160 + png.length, 144);
  rsrc.writeUInt32LE(group.length, 148);
  const section = Buffer.concat([rsrc, png, group]);

  const pe = Buffer.alloc(0x200);
  pe.write("MZ", 0, "ascii");
  pe.writeUInt32LE(0x40, 0x3c);
  pe.write("PE\0\0", 0x40, "latin1");
  pe.writeUInt16LE(0x8664, 0x44); // x64
  pe.writeUInt16LE(1, 0x46); // one section
  pe.writeUInt16LE(240, 0x54); // optional header size
  const opt = 0x58;
  pe.writeUInt16LE(0x20b, opt); // PE32+
  pe.writeUInt32LE(16, opt + 108); // data directories
  pe.writeUInt32LE(va, opt + 112 + 16); // resources
  pe.writeUInt32LE(section.length, opt + 112 + 20);
  const sec = opt + 240;
  pe.write(".rsrc", sec, "ascii");
  pe.writeUInt32LE(section.length, sec + 8);
  pe.writeUInt32LE(va, sec + 12);
  pe.writeUInt32LE(section.length, sec + 16);
  pe.writeUInt32LE(0x200, sec + 20);
  return Buffer.concat([pe, section]);
}

function write(file, data) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

// A Steam game in the native Steam library under root/local. color: its icon's colour, or
// null for an executable without icons (the page shows its initials).
export function steamGame(root, { appid, name, dir, exe, color }) {
  const steamapps = path.join(root, "local", "Steam", "steamapps");
  write(
    path.join(steamapps, "appmanifest_" + appid + ".acf"),
    `"AppState"\n{\n\t"appid"\t\t"${appid}"\n\t"name"\t\t"${name}"\n\t"installdir"\t\t"${dir}"\n}\n`,
  );
  const file = path.join(steamapps, "common", dir, exe);
  write(file, color ? exeWithIcon(iconPng(48, color), 48) : Buffer.from("not a Windows program\n"));
  return file;
}

// The Epic Games launcher under root/programfiles.
export function epicLauncher(root) {
  const file = path.join(root, "programfiles", "Epic Games", "Launcher", "Portal", "Binaries", "Win64", "EpicGamesLauncher.exe");
  write(file, exeWithIcon(iconPng(48, [40, 44, 52]), 48));
  return file;
}

// Battle.net under root/programfiles: a launcher without separate download routing.
export function battleNet(root) {
  const file = path.join(root, "programfiles", "Battle.net", "Battle.net.exe");
  write(file, exeWithIcon(iconPng(48, [20, 110, 200]), 48));
  return file;
}

// An application no discovery finds, for "Add app +".
export const looseAppPath = (root) => path.join(root, "games", "Skyline", "Skyline.exe");
export function looseApp(root) {
  const file = looseAppPath(root);
  write(file, exeWithIcon(iconPng(48, [120, 80, 200]), 48));
  return file;
}

// The apps the page tests list.
export const GAMES = [
  { appid: "730", name: "Counter-Strike 2", dir: "Counter-Strike Global Offensive", exe: "game/bin/win64/cs2.exe", color: [222, 150, 40] },
  { appid: "570", name: "Dota 2", dir: "dota 2 beta", exe: "game/bin/win64/dota2.exe", color: [190, 40, 40] },
  { appid: "252490", name: "Rust", dir: "Rust", exe: "RustClient.exe", color: null },
  { appid: "1172470", name: "Apex Legends", dir: "Apex Legends", exe: "r5apex.exe", color: [200, 60, 60] },
];
