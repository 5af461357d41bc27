// Draws the header logo (ui/assets/corvantix.jpg, 2132 x 1852 JPEG) on a canvas in Chromium.
// Run once by hand: node tools/draw_logo.mjs; the picture is committed, nothing builds it.
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const WIDTH = 2132;
const HEIGHT = 1852;
const out = fileURLToPath(new URL('../ui/assets/corvantix.jpg', import.meta.url));

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
const dataUrl = await page.evaluate(([width, height]) => {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  g.fillStyle = '#000';
  g.fillRect(0, 0, width, height);
  // The header shows only the upper 82%: the mark sits there.
  const cx = width / 2;
  const cy = 720;
  const glow = g.createRadialGradient(cx, cy, 0, cx, cy, 760);
  glow.addColorStop(0, '#1c1c1c');
  glow.addColorStop(1, '#000');
  g.fillStyle = glow;
  g.fillRect(0, 0, width, height);
  const metal = g.createLinearGradient(cx - 600, cy - 600, cx + 600, cy + 600);
  metal.addColorStop(0, '#ffffff');
  metal.addColorStop(0.55, '#d0d0d0');
  metal.addColorStop(1, '#8a8a8a');
  // An open ring, the "C"
  g.strokeStyle = metal;
  g.lineWidth = 150;
  g.lineCap = 'butt';
  g.beginPath();
  g.arc(cx, cy, 560, Math.PI * 0.28, Math.PI * 1.72);
  g.stroke();
  // A thin inner orbit
  g.lineWidth = 18;
  g.strokeStyle = '#5a5a5a';
  g.beginPath();
  g.arc(cx, cy, 380, 0, Math.PI * 2);
  g.stroke();
  // A diamond at the centre
  g.fillStyle = metal;
  g.beginPath();
  g.moveTo(cx, cy - 230);
  g.lineTo(cx + 230, cy);
  g.lineTo(cx, cy + 230);
  g.lineTo(cx - 230, cy);
  g.closePath();
  g.fill();
  g.fillStyle = '#000';
  g.beginPath();
  g.moveTo(cx, cy - 90);
  g.lineTo(cx + 90, cy);
  g.lineTo(cx, cy + 90);
  g.lineTo(cx - 90, cy);
  g.closePath();
  g.fill();
  return canvas.toDataURL('image/jpeg', 0.9);
}, [WIDTH, HEIGHT]);
writeFileSync(out, Buffer.from(dataUrl.split(',')[1], 'base64'));
await browser.close();
console.log(`wrote ${out}`);
