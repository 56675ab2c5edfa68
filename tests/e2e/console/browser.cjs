// What the console's browser scripts share: Debian's Chromium through playwright-core, started once for a
// script with a profile of its own (PROFILE_DIR) and closed after it; screenshots of a page at a wide and a
// narrow window into SHOT_DIR; the text of the elements a selector finds; a text as a literal pattern.
'use strict';
const { before, after } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

let context;

before(async () => {
  fs.mkdirSync(process.env.PROFILE_DIR, { recursive: true });
  context = await chromium.launchPersistentContext(process.env.PROFILE_DIR, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close();
});

// The browser context; valid once the script's tests run.
const browser = () => context;

// <SHOT_DIR>/<name>-wide.png and -narrow.png; afterResize runs once the window has each size.
async function screenshots(page, name, afterResize = async () => {}) {
  for (const [size, width] of [['wide', 1400], ['narrow', 640]]) {
    await page.setViewportSize({ width, height: 900 });
    await afterResize();
    await page.screenshot({ path: path.join(process.env.SHOT_DIR, `${name}-${size}.png`) });
  }
  await page.setViewportSize({ width: 1400, height: 900 });
}

const text = async (page, sel) => (await page.locator(sel).innerText()).replace(/\s+/g, ' ').trim();
const texts = async (page, sel) => (await page.locator(sel).allInnerTexts()).map((t) => t.trim());
const literal = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

module.exports = { browser, screenshots, text, texts, literal };
