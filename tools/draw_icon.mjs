// Draws the program's icon on a canvas in Chromium and writes it as opaque RGB PNGs: the 1024 x 1024
// page asset (ui/assets/corvantix-icon.png, also the window's icon) and the 256 x 256 desktop icon
// (data/icons/com.corvantix.transfer.png). Run once by hand: node tools/draw_icon.mjs; the pictures are
// committed, nothing builds them.
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { encodePng } from './png.mjs';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const outputs = [
  [1024, fileURLToPath(new URL('../ui/assets/corvantix-icon.png', import.meta.url))],
  [256, fileURLToPath(new URL('../data/icons/com.corvantix.transfer.png', import.meta.url))],
];

// The picture on a canvas of `size` pixels, drawn in units of a 1024-pixel square; answers RGBA bytes (base64).
function draw(size) {
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  const g = canvas.getContext('2d');
  g.scale(size / 1024, size / 1024);
  const c = 512;
  const ground = g.createRadialGradient(c, 430, 40, c, c, 760);
  ground.addColorStop(0, '#1f2a3a');
  ground.addColorStop(1, '#05070b');
  g.fillStyle = ground;
  g.fillRect(0, 0, 1024, 1024);
  const metal = g.createLinearGradient(170, 170, 860, 860);
  metal.addColorStop(0, '#ffffff');
  metal.addColorStop(0.55, '#cfd6df');
  metal.addColorStop(1, '#7d8794');
  // The open ring of the maker's mark, its gap facing right where the files travel out.
  g.strokeStyle = metal;
  g.lineWidth = 92;
  g.beginPath();
  g.arc(c, c, 330, Math.PI * 0.3, Math.PI * 1.7);
  g.stroke();
  // Two arrows through the gap: one out, one back in.
  g.fillStyle = '#39d0a0';
  const arrow = (y, dir) => {
    const tip = dir > 0 ? 930 : 600;
    const tail = dir > 0 ? 600 : 930;
    g.beginPath();
    g.moveTo(tail, y - 26);
    g.lineTo(tip - dir * 70, y - 26);
    g.lineTo(tip - dir * 70, y - 70);
    g.lineTo(tip, y);
    g.lineTo(tip - dir * 70, y + 70);
    g.lineTo(tip - dir * 70, y + 26);
    g.lineTo(tail, y + 26);
    g.closePath();
    g.fill();
  };
  arrow(440, 1);
  g.fillStyle = '#e8b04b';
  arrow(590, -1);
  // The diamond at the centre, hollowed.
  g.fillStyle = metal;
  g.beginPath();
  g.moveTo(c - 90, c - 150);
  g.lineTo(c + 60, c);
  g.lineTo(c - 90, c + 150);
  g.lineTo(c - 240, c);
  g.closePath();
  g.fill();
  g.fillStyle = '#0b1018';
  g.beginPath();
  g.moveTo(c - 90, c - 62);
  g.lineTo(c - 28, c);
  g.lineTo(c - 90, c + 62);
  g.lineTo(c - 152, c);
  g.closePath();
  g.fill();
  const data = g.getImageData(0, 0, size, size).data;
  let text = '';
  for (let i = 0; i < data.length; i += 32768) text += String.fromCharCode.apply(null, data.subarray(i, i + 32768));
  return btoa(text);
}

// The canvas's RGBA as opaque RGB.
function rgbPng(size, rgba) {
  const rgb = Buffer.alloc(size * size * 3);
  for (let i = 0, o = 0; i < rgba.length; i += 4, o += 3) rgb.set(rgba.subarray(i, i + 3), o);
  return encodePng(size, size, rgb, 3);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
for (const [size, out] of outputs) {
  const rgba = Buffer.from(await page.evaluate(draw, size), 'base64');
  writeFileSync(out, rgbPng(size, rgba));
  console.log(`wrote ${out}`);
}
await browser.close();
