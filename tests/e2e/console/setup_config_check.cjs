// Drives the first-time setup (SCENARIO=setup) or the configuration pages (SCENARIO=config) of the console
// at CONSOLE_URL in headless Chromium, checks what an operator sees, that every echoed value stays text,
// and writes screenshots of each view at a wide and a narrow window into SHOT_DIR.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { browser, screenshots, stayOn, text, texts } = require('./browser.cjs');

const url = process.env.CONSOLE_URL;
const scenario = process.env.SCENARIO;
const injected = '"><img src=x onerror=alert(1)>';
// A page that fails the test when a script of ours (or an injected one) opens a dialog.
async function newPage() {
  const page = await browser().newPage();
  page.on('dialog', async (d) => {
    await d.dismiss();
    assert.fail('a dialog opened: ' + d.message());
  });
  page.on('pageerror', (e) => assert.fail('a script failed: ' + e.message));
  return page;
}

// Screenshots at both widths; `show` is an element to bring into view in each.
const shoot = (page, name, show) => screenshots(page, name, async () => {
  if (show) await page.locator(show).evaluate((e) => e.scrollIntoView({ block: 'center' }));
});


async function submit(page) {
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit] >> nth=-1')]);
}

// The element that has the focus, by its id, and whether it lies wholly inside the window and inside the
// content area's part in view (the page itself does not scroll; the content area does).
const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  const inside = (r, box) => r.top >= box.top && r.bottom <= box.bottom && r.left >= box.left && r.right <= box.right;
  const view = { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth };
  const content = document.querySelector('.content');
  const shown = (x) => inside(x.getBoundingClientRect(), view) &&
    (!content || inside(x.getBoundingClientRect(), content.getBoundingClientRect()));
  const message = e && e.parentElement && e.parentElement.querySelector('.invalid-feedback');
  return { id: e ? e.id : '', inView: !!e && shown(e), messageInView: !!message && shown(message) };
});

test('first-time setup: the redirect, refused input, a wrong code, the right code, the status page',
  { skip: scenario !== 'setup' }, async () => {
    const host = process.env.SERVER_HOST;
    const page = await newPage();
    await page.goto(url + '/');
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.equal(await page.title(), 'Setup \u00b7 Kestrovan Agent');
    assert.equal(await text(page, '.dialog-header'), 'Setup Kestrovan Agent');
    assert.equal(await page.locator('body.base').count(), 0, 'no layout');
    assert.equal(await page.locator('#ServerUrlProtocol').inputValue(), 'https');
    assert.equal(await page.locator('#ServerUrlHost').inputValue(), '');
    assert.equal(await page.locator('#SecCode').inputValue(), '');
    assert.deepEqual(await texts(page, '.form-text'), [
      'The address of the Kestrovan Server that the agent will connect this computer to.',
      'The security code unique to this computer.']);
    await shoot(page, 'setup-form');

    // The page's own checks, with the browser's taken off as an older browser would lack them.
    await page.evaluate(() => {
      for (const e of document.querySelectorAll('[required], [minlength], [maxlength]')) {
        e.removeAttribute('required');
        e.removeAttribute('minlength');
        e.removeAttribute('maxlength');
      }
      document.querySelector('#ServerUrlProtocol option[value=https]').value = 'ftp';
    });
    await page.fill('#SecCode', 'abc');
    await submit(page);
    assert.deepEqual(await texts(page, '.invalid-feedback'),
      ['Invalid protocol', 'Host cannot be empty', 'Security code must at least 6 characters']);
    // The operator is taken to the first field in error.
    assert.deepEqual(await focused(page), { id: 'ServerUrlProtocol', inView: true, messageInView: true });
    assert.equal(await page.locator('.is-invalid').count(), 3);
    assert.equal(await page.locator('.alert-danger').count(), 0);
    assert.equal(await page.locator('#SecCode').inputValue(), '');
    await shoot(page, 'setup-field-errors');

    // Markup typed into the host comes back as the field's text.
    await page.selectOption('#ServerUrlProtocol', 'http');
    await page.fill('#ServerUrlHost', injected);
    await page.fill('#SecCode', 'right-code-1');
    await submit(page);
    assert.match(await text(page, '.alert-danger'), /^could not parse URL: /);
    assert.equal(await page.locator('#ServerUrlHost').inputValue(), injected);
    assert.equal(await page.locator('#ServerUrlProtocol').inputValue(), 'http');

    // A wrong code: the server's message, markup and all, is shown as text.
    await page.fill('#ServerUrlHost', host);
    await page.fill('#SecCode', 'wrong-code-1');
    await submit(page);
    assert.equal(await text(page, '.alert-danger'), `could not connect to http://${host}: could not get AgentToken: ` +
      'got error from server (403): <img src=x onerror=alert(1)> wrong code');
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.locator('#SecCode').inputValue(), '');
    await shoot(page, 'setup-server-error');

    // The right code. While the page waits, its button is disabled and asks to wait: noted just after the
    // console's script has changed it, where the next page can read it.
    await page.evaluate(() => {
      const form = document.querySelector('form');
      form.addEventListener('submit', () => setTimeout(() => {
        const b = form.querySelector('button[type=submit]');
        sessionStorage.setItem('button', JSON.stringify([b.disabled, b.textContent]));
      }, 0));
    });
    // The view is kept on screen until its pictures are taken, and then goes to the status page by itself.
    const stay = await stayOn(page, url + '/');
    await page.fill('#SecCode', 'right-code-1');
    await submit(page);
    assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem('button'))),
      [true, 'Please wait...']);
    assert.equal(await text(page, '.dialog-body'), 'Applying Changes...');
    assert.equal(await page.locator('meta[http-equiv=refresh]').getAttribute('content'), '2;url=/');
    assert.equal(await page.locator('svg.spinner').count(), 1);
    await shoot(page, 'setup-applying');

    // Two seconds later the status page, which shows the connection once the agent has joined.
    await stay.went(10000);
    await stay.end();
    await page.goto(url + '/');
    for (const until = Date.now() + 60000; Date.now() < until;) {
      if ((await page.locator('.status-grid-remote-server.disconnected').count()) === 0) break;
      await page.waitForTimeout(250);
      await page.reload();
    }
    assert.match(await text(page, '.status-grid-remote-server'),
      new RegExp(`^Kestrovan Server URL http://${host.replace(/\./g, '\\.')} Computer ID 42 Computer Name pc-42`));

    // The address is saved as a run-time value that counts as unchanged.
    await page.goto(url + '/config');
    const row = await page.locator('tr', { has: page.locator('th', { hasText: /^ServerUrl/ }) }).allInnerTexts();
    assert.deepEqual(row.map((r) => r.split('\t').map((c) => c.trim())), [['ServerUrl', `http://${host}`, 'Runtime']]);
    assert.equal(await page.locator('.alert-warning').count(), 0);
    await page.close();
  });

test('configuration: view, a field error beside a locked field, a change with its star, back again',
  { skip: scenario !== 'config' }, async () => {
    const file = process.env.CONFIG_FILE;
    const page = await newPage();
    await page.goto(url + '/config');
    assert.equal(await page.title(), 'Config \u00b7 Kestrovan Agent');
    assert.equal(await text(page, '.nav-link.active'), 'Config');
    assert.equal(await page.locator('.alert-warning').count(), 0);
    assert.equal(await page.locator('tbody tr').count(), 18);
    assert.equal(await text(page, 'tr:has(th:text-is("SecCode"))'), 'SecCode s***** Config File');
    assert.equal(await text(page, 'tr:has(th:text-is("OpenvpnHost"))'), 'OpenvpnHost vpn.example Environment');
    assert.ok(!(await page.content()).includes('s3cr3t-code'));
    await shoot(page, 'config-view');

    await Promise.all([page.waitForNavigation(), page.click('a:text-is("Edit")')]);
    assert.equal(new URL(page.url()).pathname, '/config/edit');
    assert.equal(await page.title(), 'Edit Config \u00b7 Kestrovan Agent');
    const locked = async (id) => [await page.locator('#' + id).isDisabled(),
      await text(page, `.config-field:has(#${id}) .col-lg-4 .form-text >> nth=-1`)];
    assert.deepEqual(await locked('OpenvpnHost'), [true, 'This value is set by Environment and cannot be changed']);
    assert.deepEqual(await locked('ConfigDir'), [true, 'This value is set by Command Line and cannot be changed']);
    assert.deepEqual(await locked('ConfigFile'), [true, 'This value can only be set by Command Line or Environment']);
    assert.equal(await page.locator('#SecCode').inputValue(), 's*****');
    assert.ok(!(await page.content()).includes('s3cr3t-code'));

    // A number the server refuses, and markup typed into a text field, come back as they were typed. In a
    // window of 1024 by 768 the refused field is far below the Save button: the page comes back with the
    // focus on it and its message in view.
    await page.setViewportSize({ width: 1024, height: 768 });
    await page.fill('#OpenvpnPort', '1e3');
    await page.fill('#ComputerName', injected);
    await page.fill('#SecCode', 'typed-secret-9');
    await page.locator('.content').evaluate((c) => { c.scrollTop = 0; });
    await submit(page);
    assert.equal(new URL(page.url()).pathname, '/config/edit');
    assert.deepEqual(await texts(page, '.invalid-feedback'), ['please provide a valid number']);
    assert.deepEqual(await focused(page), { id: 'OpenvpnPort', inView: true, messageInView: true });
    assert.ok(await page.locator('.invalid-feedback').isVisible());
    assert.equal(await page.locator('#OpenvpnPort').inputValue(), '1e3');
    assert.equal(await page.locator('#ComputerName').inputValue(), injected);
    assert.equal(await page.locator('#SecCode').inputValue(), 's*****', 'the secret in force, not the typed one');
    assert.ok(!(await page.content()).includes('typed-secret-9'));
    await shoot(page, 'config-edit-error', '#OpenvpnPort');

    // A new port: its star and the warning with the restart button; markup in a saved value stays text. The
    // name is long and has no blank to break it at: the header cuts it, the table breaks it, and neither
    // widens the page (the screenshots check the layout).
    const longName = injected + 'averylongcomputername'.repeat(15);
    await page.fill('#OpenvpnPort', '1194');
    await page.fill('#ComputerName', longName);
    await submit(page);
    assert.equal(new URL(page.url()).pathname, '/config');
    assert.equal(await text(page, 'tr:has(th:text-is("OpenvpnPort *"))'), 'OpenvpnPort * 1194 Runtime');
    assert.equal(await text(page, 'tr:has(th:text-is("ComputerName *"))'), `ComputerName * ${longName} Runtime`);
    assert.equal(await text(page, '.header-computer'), longName);
    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal(await text(page, '.alert-warning'),
      "Warning: There are changes that haven't been applied. Please restart the Agent. Restart");
    assert.equal(await page.locator('.alert-warning a[href="/restart"]').count(), 1);
    assert.equal(await text(page, 'p:has(b:text-is("*"))'), '* Changed');
    await shoot(page, 'config-view-changed');

    // Back to the start values: no star, no warning; the secret sent as its mask is kept.
    await page.goto(url + '/config/edit');
    await page.fill('#OpenvpnPort', '7777');
    await page.fill('#ComputerName', '');
    await submit(page);
    assert.equal(new URL(page.url()).pathname, '/config');
    assert.equal(await text(page, 'tr:has(th:text-is("OpenvpnPort"))'), 'OpenvpnPort 7777 Config File');
    assert.equal(await page.locator('th:has-text("*")').count(), 0);
    assert.equal(await page.locator('.alert-warning').count(), 0);
    const saved = fs.readFileSync(file, 'utf8');
    assert.ok(saved.includes('sec-code = "s3cr3t-code"\n'), saved);
    assert.ok(saved.includes('openvpn-port = 7777\n'), saved);
    assert.ok(!saved.includes('computer-name'), saved);
    await page.close();
  });
