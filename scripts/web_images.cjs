// Draws the console's raster images into src/web/static/images: the page icon (favicon.ico, 48, 32 and 16
// pixels at 32 bits) and the setup page's background picture (globe.jpg, 1920 by 1357). Run once by hand
// with playwright-core on NODE_PATH; the outputs are committed.
//   NODE_PATH=build/web-npm/node_modules node scripts/web_images.cjs
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const out = path.join(__dirname, '..', 'src', 'web', 'static', 'images');

const icon = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
  <rect x="0" y="0" width="64" height="64" rx="10" fill="#1a1a1a"/>
  <path d="M32 5 L59 32 L32 59 L5 32 Z" fill="none" stroke="#e6e6e6" stroke-width="4"/>
  <path d="M23 19 L23 45 M23 32 L40 18 M28 28 L42 46" fill="none" stroke="#3a9be6" stroke-width="7"
        stroke-linecap="square"/>
</svg>`;

function ico(pngs) {
  const head = Buffer.alloc(6 + 16 * pngs.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(pngs.length, 4);
  let offset = head.length;
  pngs.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    head.writeUInt8(size, e);
    head.writeUInt8(size, e + 1);
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...pngs.map((p) => p.data)]);
}

const globe = `<canvas id="c" width="1920" height="1357"></canvas><script>
const c = document.getElementById('c'), g = c.getContext('2d');
const sky = g.createLinearGradient(0, 0, 0, 1357);
sky.addColorStop(0, '#050b1a'); sky.addColorStop(1, '#0b2348');
g.fillStyle = sky; g.fillRect(0, 0, 1920, 1357);
let seed = 7; const rnd = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
for (let i = 0; i < 900; i++) { g.fillStyle = 'rgba(255,255,255,' + (0.2 + 0.6 * rnd()) + ')';
  g.fillRect(rnd() * 1920, rnd() * 1357, 1.5, 1.5); }
const cx = 1180, cy = 760, r = 560;
const glow = g.createRadialGradient(cx, cy, r * 0.9, cx, cy, r * 1.25);
glow.addColorStop(0, 'rgba(60,150,255,0.45)'); glow.addColorStop(1, 'rgba(60,150,255,0)');
g.fillStyle = glow; g.beginPath(); g.arc(cx, cy, r * 1.25, 0, 7); g.fill();
const sea = g.createRadialGradient(cx - 200, cy - 220, 60, cx, cy, r);
sea.addColorStop(0, '#3f8fd8'); sea.addColorStop(0.6, '#16508f'); sea.addColorStop(1, '#0a2b55');
g.fillStyle = sea; g.beginPath(); g.arc(cx, cy, r, 0, 7); g.fill();
g.save(); g.beginPath(); g.arc(cx, cy, r, 0, 7); g.clip();
g.fillStyle = 'rgba(70,150,90,0.85)';
for (let k = 0; k < 14; k++) { const a = rnd() * 6.28, d = rnd() * r * 0.8;
  const x = cx + Math.cos(a) * d, y = cy + Math.sin(a) * d * 0.8; g.beginPath();
  for (let t = 0; t < 6.28; t += 0.3) { const rr = 40 + 90 * rnd(); g.lineTo(x + Math.cos(t) * rr * 1.4, y + Math.sin(t) * rr); }
  g.closePath(); g.fill(); }
g.strokeStyle = 'rgba(200,230,255,0.25)'; g.lineWidth = 2;
for (let lat = -75; lat <= 75; lat += 15) { const y = cy - r * Math.sin(lat * Math.PI / 180);
  const w = r * Math.cos(lat * Math.PI / 180); g.beginPath(); g.ellipse(cx, y, w, w * 0.12, 0, 0, 7); g.stroke(); }
for (let lon = 0; lon < 180; lon += 20) { g.beginPath();
  g.ellipse(cx, cy, Math.abs(r * Math.cos(lon * Math.PI / 180)), r, 0, 0, 7); g.stroke(); }
const shade = g.createRadialGradient(cx - 250, cy - 250, r * 0.2, cx, cy, r * 1.05);
shade.addColorStop(0, 'rgba(255,255,255,0.12)'); shade.addColorStop(0.7, 'rgba(0,0,0,0)'); shade.addColorStop(1, 'rgba(0,0,20,0.55)');
g.fillStyle = shade; g.fillRect(cx - r, cy - r, 2 * r, 2 * r); g.restore();
</script>`;

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvidel-images-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await context.newPage();
    const pngs = [];
    for (const size of [48, 32, 16]) {
      await page.setViewportSize({ width: size, height: size });
      await page.setContent(`<style>html,body{margin:0;background:transparent}svg{display:block;width:${size}px;height:${size}px}</style>${icon}`);
      pngs.push({ size, data: await page.screenshot({ omitBackground: true, type: 'png' }) });
    }
    fs.writeFileSync(path.join(out, 'favicon.ico'), ico(pngs));
    await page.setViewportSize({ width: 1920, height: 1357 });
    await page.setContent(`<style>html,body{margin:0}canvas{display:block}</style>${globe}`);
    fs.writeFileSync(path.join(out, 'globe.jpg'), await page.screenshot({ type: 'jpeg', quality: 70 }));
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
