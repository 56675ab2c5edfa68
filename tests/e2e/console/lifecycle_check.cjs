// Drives the console's log, restart and update pages in headless Chromium for one scenario (SCENARIO: log or
// lifecycle) at CONSOLE_URL, checks what an operator sees, and writes screenshots at a wide and a narrow
// window into SHOT_DIR. The log scenario ends the program itself (AGENT_PID) to see the closed line; the
// lifecycle scenario expects the server to offer NEXT_VERSION, refuse the first update's signature and
// accept the second, whose download it holds until the script asks SERVER_URL for /test/release-download.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { browser, hold, screenshots, stayOn, text, literal } = require('./browser.cjs');

const url = process.env.CONSOLE_URL;
const scenario = process.env.SCENARIO;
const closedLine = 'Log connection closed, no new updates.';
// The program's own version (PROGRAM_VERSION), and the mark that a debug build (PROGRAM_DEBUG) shows
// beside a version, the newer build's too.
const own = process.env.PROGRAM_VERSION;
assert.ok(own, 'PROGRAM_VERSION is not set');
const debugMark = process.env.PROGRAM_DEBUG === 'true' ? ' DEBUG' : '';
async function newPage() {
  const page = await browser().newPage();
  page.on('dialog', (d) => assert.fail('a dialog opened: ' + d.message()));
  return page;
}


// Requests made beside the page (they are logged like any other).
async function hit(pathname) {
  const r = await browser().request.get(url + pathname, { failOnStatusCode: false, maxRedirects: 0 });
  return r.status();
}

// Waits until a live-log line of the page holds the text.
async function waitLine(page, part, timeout = 15000) {
  await page.waitForFunction((p) => [...document.querySelectorAll('#log-view pre')].some((e) => e.textContent.includes(p)),
    part, { timeout });
}

// Makes requests until the live log shows one: the stream is open from then on.
async function untilStreaming(page) {
  for (let i = 0; i < 100; i++) {
    await hit('/static/streaming-' + i);
    try {
      await waitLine(page, 'GET /static/streaming-' + i + ' 404', 300);
      return;
    } catch (e) { /* not yet */ }
  }
  assert.fail('the live log never showed a line');
}

// Double-clicks the button as a person does, the second press coming while the first press's post is on
// its way: the post of the page's own address is held until the second press has been made (its answer
// kept back from the browser; the program has it, and has started the action). How many posts reached the
// program, and how many of the page's submissions went ahead.
async function doubleClick(page, button) {
  const address = page.url();
  let posts = 0, firstPosted, release;
  const posted = new Promise((r) => { firstPosted = r; });
  const gate = new Promise((r) => { release = r; });
  const handler = async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    const n = ++posts;
    let answer;
    try {
      answer = await route.fetch({ maxRedirects: 0 });
    } catch (e) {
      return route.abort().catch(() => {}); // the program was not there to ask
    } finally {
      if (n === 1) firstPosted();
    }
    if (n === 1) await gate;
    // The browser may have dropped the request for a later one.
    await route.fulfill({ response: answer }).catch(() => {});
  };
  await page.route(address, handler);
  await page.evaluate(() => {
    sessionStorage.setItem('submissions', '0');
    addEventListener('submit', (e) => {
      if (!e.defaultPrevented) sessionStorage.setItem('submissions', String(Number(sessionStorage.getItem('submissions')) + 1));
    });
  });
  const box = await page.locator(button).boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await page.mouse.click(x, y);
  await posted;
  await page.mouse.click(x, y, { clickCount: 2 });
  const loaded = page.waitForEvent('load');
  release();
  await loaded;
  await page.unroute(address, handler);
  return { posts, submissions: Number(await page.evaluate(() => sessionStorage.getItem('submissions'))) };
}

// Moves the page's fake clock a second at a time until done(); polls() counts the monitor's polls as their
// route takes them. The clock also runs each poll's time-out, so it is moved on only once every poll the page
// has made has reached its route: one still on its way would be ended before the route saw it. A move that
// comes before the page has set its next timer fires nothing and does no harm.
async function runMonitor(page, polls, done) {
  const until = Date.now() + 150000;
  const made = async () => {
    try {
      return await page.evaluate(() => window.statusFetches ?? 0);
    } catch (e) {
      return polls(); // the page is going to its next document
    }
  };
  while (!(await done())) {
    assert.ok(Date.now() < until, `the monitor never ended; ${polls()} polls`);
    const routed = polls(), started = await made();
    await page.clock.runFor(1000);
    while (polls() - routed < (await made()) - started && Date.now() < until)
      await new Promise((r) => setTimeout(r, 10));
  }
}

// Counts the page's requests of /api/status as it makes them (window.statusFetches), for runMonitor.
async function countStatusFetches(page) {
  await page.addInitScript(() => {
    const real = window.fetch;
    window.statusFetches = 0;
    window.fetch = function (resource, ...rest) {
      if (String(resource).includes('/api/status')) window.statusFetches++;
      return real.call(this, resource, ...rest);
    };
  });
}

const atBottom = (page) => page.$eval('#log-view', (v) => v.scrollHeight - v.scrollTop - v.clientHeight < 1);

if (scenario === 'log') {
  test('the live log shows new lines as text, keeps the reader\'s place and says when it ends', async () => {
    const page = await newPage();
    await page.goto(url + '/log', { waitUntil: 'load' });
    assert.equal(await page.title(), 'Log \u00b7 Kestrovan Agent');
    assert.equal(await text(page, '.nav-link.active'), 'Log');
    assert.equal(await text(page, '.content h1'), 'Log');
    const served = await (await browser().request.get(url + '/log')).text();
    assert.match(served, /<div id="log-view" class="log-view">\s*<a id="log-end"><\/a>/,
      'a run in a terminal has no log file to show');
    await untilStreaming(page);

    // Paths that try to inject markup come out as text.
    assert.equal(await hit('/static/%3Cimg%20src=x%20onerror=alert(1)%3E'), 404);
    assert.equal(await hit('/static/%3Cscript%3Ealert(2)%3C/script%3E'), 404);
    await waitLine(page, 'GET /static/<img src=x onerror=alert(1)> 404 19');
    await waitLine(page, 'GET /static/<script>alert(2)</script> 404 19');
    assert.equal(await page.locator('#log-view img, #log-view script').count(), 0);

    // Enough lines to scroll: a reader at the bottom is followed.
    for (let i = 0; i < 60; i++) await hit('/favicon.ico?' + i);
    await page.waitForFunction(() => document.querySelectorAll('#log-view pre').length >= 60);
    await hit('/static/follow');
    await waitLine(page, 'GET /static/follow 404');
    assert.equal(await atBottom(page), true, 'the view follows the new lines');
    // A reader who scrolled up stays where he is.
    await page.$eval('#log-view', (v) => { v.scrollTop = 0; });
    for (let i = 1; i <= 5; i++) await hit('/static/marker-' + i);
    await waitLine(page, 'GET /static/marker-5 404');
    assert.equal(await page.$eval('#log-view', (v) => v.scrollTop), 0);
    await page.$eval('#log-view', (v) => { v.scrollTop = v.scrollHeight; });
    await hit('/static/marker-6');
    await waitLine(page, 'GET /static/marker-6 404');
    assert.equal(await atBottom(page), true);

    // Each line is one preformatted element with one request-log line.
    const line = await page.locator('#log-view pre', { hasText: 'GET /static/marker-6 404' }).innerText();
    assert.match(line, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[web\] \S+ 127\.0\.0\.1:\d+ GET \/static\/marker-6 404 19\n?$/);

    // The program stops: the view says so, in bold, at its end.
    process.kill(Number(process.env.AGENT_PID), 'SIGTERM');
    await page.waitForFunction((t) => {
      const b = document.querySelector('#log-view b');
      return b && b.textContent === t;
    }, closedLine, { timeout: 30000 });
    assert.equal(await page.$eval('#log-end', (a) => a.previousElementSibling.tagName), 'B');
    assert.equal(await atBottom(page), true);
    await screenshots(page, 'console-log', () => page.$eval('#log-view', (v) => { v.scrollTop = v.scrollHeight; }));
    await page.close();
  });
}

if (scenario === 'lifecycle') {
  const next = process.env.NEXT_VERSION;

  test('reload and restart from /restart, back to the status page each time', async () => {
    const logTab = await newPage();
    await logTab.goto(url + '/log');
    await untilStreaming(logTab);

    const page = await newPage();
    await page.goto(url + '/restart');
    assert.equal(await page.title(), 'Restart \u00b7 Kestrovan Agent');
    assert.equal(await page.locator('.nav-link.active').count(), 0);
    assert.equal(await text(page, '.content h1'), 'Restart');
    assert.deepEqual(await page.locator('form button').allInnerTexts(), ['Reload', 'Restart']);
    await screenshots(page, 'console-restart-confirm');

    // The progress view, held until its pictures are taken. A double click posts once.
    let release = await hold(page, '**/api/status');
    assert.deepEqual(await doubleClick(page, 'button[value=reload]'), { posts: 1, submissions: 1 });
    await page.waitForSelector('#restart-progress');
    assert.equal(await text(page, '#restart-progress'), 'Reloading Please wait...');
    assert.equal(await page.locator('#restart-progress svg.spinner').isVisible(), true);
    await screenshots(page, 'console-restart-progress');
    await release();
    await page.waitForURL(url + '/', { timeout: 60000 });
    assert.equal(await page.title(), 'Status \u00b7 Kestrovan Agent');

    // The live log went on through the reload.
    await waitLine(logTab, '[web] Reloading agent');
    await waitLine(logTab, 'status change: Starting -> Running', 30000);
    await hit('/static/after-reload');
    await waitLine(logTab, 'GET /static/after-reload 404');
    assert.equal(await logTab.locator('#log-view b').count(), 0);

    // A restart replaces the process: its live log ends, and the page comes back once it runs.
    await page.goto(url + '/restart');
    assert.deepEqual(await doubleClick(page, 'button[value=restart]'), { posts: 1, submissions: 1 });
    await page.waitForSelector('#restart-progress');
    assert.equal(await text(page, '#restart-progress h1'), 'Restarting');
    await page.waitForURL(url + '/', { timeout: 60000 });
    await logTab.waitForFunction((t) => document.querySelector('#log-view b')?.textContent === t, closedLine,
      { timeout: 30000 });
    await logTab.close();
    await page.close();
  });

  test('a refused update shows its error, a good one completes and the new version runs', async () => {
    const page = await newPage();
    await page.goto(url + '/update');
    assert.equal(await page.title(), 'Update \u00b7 Kestrovan Agent');
    assert.equal(await page.locator('.nav-link.active').count(), 0);
    assert.match(await text(page, '.content'), new RegExp(`Current version: ${literal(own)} Update version: ${literal(next)} `));
    assert.equal(await page.locator('.content a[href="/log"]').getAttribute('target'), '_blank');
    await screenshots(page, 'console-update-confirm');

    let release = await hold(page, '**/api/status');
    assert.deepEqual(await doubleClick(page, 'button[value=update]'), { posts: 1, submissions: 1 });
    await page.waitForSelector('#update-progress');
    assert.equal(await text(page, '#update-title'), 'Updating');
    assert.equal(await text(page, '#update-detail'), 'Please wait...');
    await screenshots(page, 'console-update-progress');
    await release();
    await page.waitForFunction(() => document.getElementById('update-title').textContent === 'Update Failed!', null,
      { timeout: 180000 });
    assert.match(await text(page, '#update-detail'), /^error validating update files: /);
    assert.equal(await page.locator('#update-title.text-danger').count(), 1);
    assert.equal(await page.locator('#update-spinner').isVisible(), false);
    await page.waitForTimeout(1500);
    assert.equal(page.url(), url + '/update', 'a failed update stays on its page');
    await screenshots(page, 'console-update-failed');

    // The second update; its download is held, and meanwhile neither page offers anything.
    await page.goto(url + '/update');
    await page.click('button[value=update]');
    await page.waitForSelector('#update-progress');
    const other = await newPage();
    for (let i = 0; i < 100; i++) {
      await other.goto(url + '/restart');
      if ((await text(other, '.content h1')) !== 'Restart') break;
      await other.waitForTimeout(100);
    }
    assert.equal(await text(other, '.content h1'), 'Restart not possible');
    assert.match(await text(other, '.content'), /Currently: Updating See the log for more information\.$/);
    await screenshots(other, 'console-restart-not-possible');
    await other.goto(url + '/update');
    assert.equal(await text(other, '.content h1'), 'Update not possible');
    assert.match(await text(other, '.content'), new RegExp(`Status: Updating Version: ${next.replace(/\./g, '\\.')} `));
    await screenshots(other, 'console-update-not-possible');
    await other.close();
    // The server holds the download until now.
    assert.equal((await fetch(process.env.SERVER_URL + '/test/release-download')).status, 200);

    // "Update Complete" is kept on screen until its pictures are taken, and the page then goes to the
    // status page.
    const stay = await stayOn(page, url + '/');
    await page.waitForFunction(() => document.getElementById('update-title').textContent === 'Update Complete', null,
      { timeout: 240000 });
    assert.equal(await text(page, '#update-detail'), '');
    assert.equal(await page.locator('#update-spinner').isVisible(), false);
    await screenshots(page, 'console-update-complete');
    await stay.went(30000);
    await stay.end();
    await page.goto(url + '/');
    assert.match(await text(page, '.footer'), new RegExp(`^Kestrovan Agent ${literal(next + debugMark)} © `));
    assert.equal(await page.locator('.badge.text-bg-primary').count(), 0, 'the offer is the own version now');
    await page.close();
  });

  test('with nothing newer offered an update fails at once, and the monitors give up in time', async () => {
    const page = await newPage();
    await page.goto(url + '/update');
    const v = next.replace(/\./g, '\\.');
    assert.match(await text(page, '.content'), new RegExp(`Current version: ${v} Update version: ${v} `));
    await page.click('button[value=update]');
    await page.waitForFunction(() => document.getElementById('update-title').textContent === 'Update Failed!', null,
      { timeout: 30000 });
    assert.equal(await text(page, '#update-detail'), 'update not possible');
    await page.close();

    // The restart monitor asks 61 times, then returns to the status page anyway.
    const restart = await newPage();
    await countStatusFetches(restart);
    await restart.clock.install();
    let polls = 0;
    await restart.route('**/api/status', (r) => {
      polls++;
      r.fulfill({ contentType: 'application/json', body: '{"program_status":"Reloading","update_error":""}' });
    });
    await restart.route(url + '/', (r) => r.fulfill({ contentType: 'text/html', body: '<title>status page</title>' }));
    await restart.goto(url + '/restart');
    await restart.click('button[value=reload]');
    await restart.waitForSelector('#restart-progress');
    await runMonitor(restart, () => polls, () => restart.url() === url + '/');
    assert.equal(polls, 61);
    assert.equal(await restart.title(), 'status page');
    await restart.close();

    // The update monitor asks 301 times, then says so and stays.
    const update = await newPage();
    await countStatusFetches(update);
    await update.clock.install();
    polls = 0;
    await update.route('**/api/status', (r) => {
      polls++;
      r.fulfill({ contentType: 'application/json', body: '{"program_status":"Updating","update_error":""}' });
    });
    await update.goto(url + '/update');
    await update.click('button[value=update]');
    await update.waitForSelector('#update-progress');
    const gaveUp = async () => (await update.locator('#update-title').textContent()) !== 'Updating';
    await runMonitor(update, () => polls, gaveUp);
    await update.clock.runFor(5000);
    assert.equal(polls, 301);
    assert.equal(await text(update, '#update-title'), 'Update failed, please check the logs');
    assert.equal(await text(update, '#update-detail'), '');
    assert.equal(await update.locator('#update-spinner').isVisible(), false);
    assert.equal(update.url(), url + '/update');
    await update.close();
  });
}
