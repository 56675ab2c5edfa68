// What the console's browser scripts share: Debian's Chromium through playwright-core, started once for a
// script with a profile of its own (PROFILE_DIR) and closed after it; screenshots of a page at four window
// sizes into SHOT_DIR, with the check at each that nothing scrolls sideways and every control and value is
// in reach; holds on a page's requests and on its moving on; the text of the elements a selector finds; a
// text as a literal pattern.
'use strict';
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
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

// The window sizes a page is looked at: a wide window, a small laptop's, a tablet's and a phone's. The
// console's layout changes at the framework's md (768 px) and lg (992 px) breakpoints.
const sizes = [['wide', 1400, 900], ['1024x768', 1024, 768], ['768', 768, 1024], ['400', 400, 800]];

// What is wrong with the page's layout at the window's present size: a page or a box that scrolls sideways,
// a control or value that lies outside the window across or is cut off by a box around it. Reading a page
// may take scrolling down, never sideways. Empty when all is well.
async function layoutFaults(page) {
  return page.evaluate(() => {
    const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      (typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\s+/).join('.') : '');
    const what = (e) => `${name(e)} "${(e.innerText || e.value || e.alt || '').trim().slice(0, 40)}"`;
    const faults = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth)
      faults.push(`the page scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
    for (const e of document.body.querySelectorAll('*')) {
      const s = getComputedStyle(e);
      if ((s.overflowX === 'auto' || s.overflowX === 'scroll') && e.scrollWidth > e.clientWidth + 1)
        faults.push(`${name(e)} scrolls sideways: ${e.scrollWidth} > ${e.clientWidth}`);
    }
    const shown = 'h1, h2, h3, .btn, button, input, select, .nav-link, th, td, .badge, .alert, .invalid-feedback, ' +
      '.form-text, .status-grid-bytes, .status-grid-line, .header-title, .header-computer, .footer > div, pre';
    for (const e of document.querySelectorAll(shown)) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue; // not shown
      if (r.left < -0.5 || r.right > window.innerWidth + 0.5) {
        faults.push(`${what(e)} lies outside the window across: ${r.left}..${r.right}`);
        continue;
      }
      // A box that clips (a scrolling one too) shows only its inside; one that cannot scroll down clips
      // what is under it for good.
      for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const ar = a.getBoundingClientRect();
        const left = ar.left + a.clientLeft, right = left + a.clientWidth;
        const top = ar.top + a.clientTop, bottom = top + a.clientHeight;
        const scrollsDown = s.overflowY === 'auto' || s.overflowY === 'scroll';
        if (r.left < left - 0.5 || r.right > right + 0.5 ||
            (!scrollsDown && (r.top < top - 0.5 || r.bottom > bottom + 0.5))) {
          faults.push(`${what(e)} is cut off by ${name(a)}`);
          break;
        }
      }
    }
    return faults;
  });
}

// <SHOT_DIR>/<name>-<size>.png at each size, after the page's layout has passed its check there, and
// <name>-<size>-end.png of the content area scrolled to its end when it is longer than the window;
// afterResize runs once the window has each size. The window is wide again afterwards.
async function screenshots(page, name, afterResize = async () => {}) {
  const shoot = (file) => page.screenshot({ path: path.join(process.env.SHOT_DIR, file), animations: 'disabled' });
  for (const [size, width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await afterResize();
    assert.deepEqual(await layoutFaults(page), [], `${name} at ${size}`);
    await shoot(`${name}-${size}.png`);
    // Scrolls the content area (or the page) to its end and answers where it was, or to where it was.
    const scroll = (to) => page.evaluate((top) => {
      const c = document.querySelector('.content') || document.scrollingElement;
      if (top !== null) return (c.scrollTop = top);
      if (c.scrollHeight - c.scrollTop <= c.clientHeight + 1) return null;
      const was = c.scrollTop;
      c.scrollTop = c.scrollHeight;
      return was;
    }, to);
    const was = await scroll(null);
    if (was !== null) {
      await shoot(`${name}-${size}-end.png`);
      await scroll(was);
    }
  }
  await page.setViewportSize({ width: 1400, height: 900 });
}

// Holds the page's requests of the URL pattern until released, so a view can be looked at before the page
// moves on by itself.
async function hold(page, pattern) {
  let release;
  const gate = new Promise((r) => { release = r; });
  const handler = async (route) => {
    await gate;
    try { await route.continue(); } catch (e) { /* the page gave up on it */ }
  };
  await page.route(pattern, handler);
  return async () => {
    release();
    await page.unroute(pattern, handler);
  };
}

// Keeps the page where it is when it goes to the address by itself (a refresh, a script), by answering
// that navigation with 204 No Content, so a view that moves on can be looked at for as long as it takes (a
// held navigation can keep the page from drawing again after a change of the window's size). went() waits,
// at most the limit, until the page has gone there; end() lets it go there from then on.
async function stayOn(page, address) {
  let gone;
  const wentThere = new Promise((r) => { gone = r; });
  const handler = (route) => {
    if (!route.request().isNavigationRequest()) return route.continue();
    gone();
    return route.fulfill({ status: 204 });
  };
  await page.route(address, handler);
  return {
    went: (limit) => Promise.race([wentThere, new Promise((_, no) => setTimeout(
      () => no(new Error(`the page did not go to ${address} within ${limit} ms`)), limit))]),
    end: () => page.unroute(address, handler),
  };
}

const text = async (page, sel) => (await page.locator(sel).innerText()).replace(/\s+/g, ' ').trim();
const texts = async (page, sel) => (await page.locator(sel).allInnerTexts()).map((t) => t.trim());
const literal = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

module.exports = { browser, hold, screenshots, stayOn, text, texts, literal };
