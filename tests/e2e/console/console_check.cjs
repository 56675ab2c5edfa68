// Drives the console in headless Chromium for one scenario (SCENARIO: connected or disconnected) at
// CONSOLE_URL, checks what a user sees and what the forgery protection does, and writes screenshots of the
// status page at a wide and a narrow window into SHOT_DIR.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { request } = require('playwright-core');
const { browser, screenshots, text, literal } = require('./browser.cjs');

const url = process.env.CONSOLE_URL;
const scenario = process.env.SCENARIO;
// The version the pages show: the program's own, marked on a debug build.
assert.ok(process.env.PROGRAM_VERSION, 'PROGRAM_VERSION is not set');
const shown = process.env.PROGRAM_VERSION + (process.env.PROGRAM_DEBUG === 'true' ? ' DEBUG' : '');
// Opens the status page; on the connected run, waits until the emulator has counted some traffic.
async function statusPage() {
  const page = await browser().newPage();
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  page.on('dialog', () => assert.fail('a dialog opened'));
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(r.url() + ' ' + r.status()); });
  for (const until = Date.now() + 60000; Date.now() < until;) {
    await page.goto(url + '/', { waitUntil: 'load' });
    const bytes = await page.locator('.status-grid-bytes').allTextContents();
    if (scenario !== 'connected' || (bytes.length === 2 && !bytes.includes('0 B'))) break;
    await page.waitForTimeout(500);
  }
  assert.deepEqual(failed, []);
  await page.waitForFunction(() => document.readyState === 'complete');
  return { page, logs };
}

const consoleShots = (page) => screenshots(page, `console-${scenario}`);


test('the status page shows the state', async () => {
  const { page, logs } = await statusPage();
  assert.equal(await page.title(), 'Status \u00b7 Kestrovan Agent');
  assert.ok(logs.includes('app.js loaded'), logs.join('\n'));
  assert.equal(await text(page, '.nav-link.active'), 'Status');
  assert.match(await text(page, '.footer'), new RegExp(`^Kestrovan Agent ${literal(shown)} © \\d{4} Kestrovan$`));
  assert.match(await text(page, '.status-grid-local-agent'),
    new RegExp(`Hostname .+ OS Linux Version ${literal(shown)}( |$)`));
  // Every image is there and decoded.
  const broken = await page.$$eval('img', (imgs) => imgs.filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src));
  assert.deepEqual(broken, []);
  if (scenario === 'connected') {
    const server = await text(page, '.status-grid-remote-server');
    assert.match(server, /^Kestrovan Server URL http:\/\/127\.0\.0\.1:\d+ Computer ID 42 Computer Name pc-42 Server Version 3\.1\.0 Agent Version 1\.0\.0$/);
    assert.equal(await text(page, '.status-grid-local-vpn'), 'VPN Client State Connected Adapter IP 5.5.0.2');
    assert.equal(await text(page, '.status-grid-remote-vpn'), 'VPN Server Remote IP 123.123.123.123 Remote Port 7473');
    assert.equal(await page.locator('.disconnected').count(), 0);
    assert.equal(await page.locator('.status-grid-agent-connection img').getAttribute('alt'), 'Connected');
    assert.deepEqual(await page.locator('.status-grid-vpn-connection img').evaluateAll((l) => l.map((i) => i.alt)),
      ['Inbound Connected', 'Outbound Connected']);
    const bytes = await page.locator('.status-grid-bytes').allTextContents();
    for (const b of bytes) assert.match(b, /^\d+(\.\d)? (B|KiB|MiB)$/);
    // An older offer than the own version: the badge, but no Update button.
    assert.equal(await page.locator('.badge.text-bg-primary').innerText(), 'Update available');
    assert.equal(await page.locator('a[href="/update"]').count(), 0);
  } else {
    assert.match(await text(page, '.status-grid-remote-server'),
      /^Kestrovan Server Not connected to Kestrovan Server at http:\/\/127\.0\.0\.1:\d+$/);
    assert.match(await page.locator('.status-grid-remote-server b').innerText(), /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(await text(page, '.status-grid-local-vpn'), 'VPN Client VPN Client is not running');
    assert.equal(await text(page, '.status-grid-remote-vpn'), 'VPN Server VPN is not connected');
    assert.equal(await page.locator('.status-grid-remote.disconnected').count(), 1);
    assert.equal(await page.locator('.status-grid-remote-server.disconnected').count(), 1);
    assert.equal(await page.locator('.status-grid-remote-vpn.disconnected').count(), 1);
    assert.deepEqual(await page.locator('img[alt="Disconnected"]').count(), 2);
  }
  assert.equal(await text(page, 'a[href="/restart"]'), 'Restart Agent');
  // The sidebar's active link wears the console's colours, not the framework's pill.
  const active = await page.locator('.nav-link.active').evaluate((a) => {
    const s = getComputedStyle(a);
    return [s.backgroundColor, s.borderLeftColor, s.borderLeftWidth];
  });
  assert.deepEqual(active, ['rgb(188, 217, 240)', 'rgb(255, 0, 0)', '5px']);
  await consoleShots(page);
  await page.close();
});

test('two tabs get different tokens and both are accepted; a post without the cookie is refused', async () => {
  const a = await browser().newPage(), b = await browser().newPage();
  const ra = await a.goto(url + '/'), rb = await b.goto(url + '/');
  const ta = ra.headers()['x-csrf-token'], tb = rb.headers()['x-csrf-token'];
  assert.equal(ta.length, 88);
  assert.notEqual(ta, tb);
  for (const t of [ta, tb]) {
    const r = await a.request.post(url + '/', { headers: { 'X-CSRF-Token': t } });
    assert.equal(r.status(), 200);
  }
  const none = await a.request.post(url + '/', { form: { x: '1' } });
  assert.equal(none.status(), 403);
  assert.equal(await none.text(), 'Forbidden - CSRF token not found in request\n');

  const cookies = await browser().cookies(url);
  const c = cookies.find((k) => k.name === '_orvidel_csrf');
  assert.ok(c, JSON.stringify(cookies));
  assert.equal(c.secure, true);
  assert.equal(c.httpOnly, true);
  assert.equal(c.sameSite, 'Lax');
  assert.equal(c.path, '/');

  const stranger = await request.newContext();
  const r = await stranger.post(url + '/', { form: { csrf_token: ta } });
  assert.equal(r.status(), 403);
  assert.equal(await r.text(), 'Forbidden - CSRF token invalid\n');
  assert.ok((await r.headersArray()).some((h) => h.name.toLowerCase() === 'set-cookie'));
  await stranger.dispose();
  await a.close();
  await b.close();
});
