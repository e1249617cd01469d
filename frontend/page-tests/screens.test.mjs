// Page tests of the account screens and the proxy page: sign-up and verification,
// a refused log-in, a whole check with its export, and the file import and drop.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { closeBrowser, withRig } from './harness/index.mjs';
import { SIGNED_IN, cardTexts, entry, rowTexts } from './harness/proxy-page.mjs';

after(closeBrowser);

const RESULTS = [
  entry('10.0.0.1:8080', {
    ip: '5.6.7.8',
    country: 'Germany',
    countryCode: 'DE',
    quality: 'high',
    score: 0.07,
  }),
  entry('10.0.0.2:3128', {
    ip: '10.0.0.2',
    countryCode: 'US',
    quality: 'medium',
    score: 0.5,
    ipLeakingError: true,
  }),
  entry('10.0.0.3:1080', { error: true }),
];

const textOf = async (rig, selector) =>
  (await rig.page.textContent(selector)).replace(/\s+/g, ' ').trim();
const nativeFiles = (rig) => rig.page.evaluate(() => window.__fakeNative.files);

test('sign-up, then the e-mailed code, then the proxy page', async () => {
  const routes = {
    'POST /api/auth/signup': () => ({ status: 200, json: { msg: 'ok' } }),
    'POST /api/auth/verify': (request) => {
      const body = request.postDataJSON();
      return body.code === '123456'
        ? { status: 200, json: { accessToken: 'fresh-token' } }
        : { status: 400, json: { msg: 'Invalid verification code' } };
    },
  };
  await withRig({ routes }, async (rig) => {
    await rig.goto('/signup');
    const page = rig.page;
    await page.locator('app-signup form').waitFor();
    await page.getByRole('button', { name: 'Sign Up' }).click();
    assert.deepEqual(await page.locator('.field-error').allTextContents(), [
      'Enter a valid email',
      'Password is required',
      'You must accept the terms',
    ]);
    await rig.screenshot('signup-errors');
    await page.fill('#signup-email', 'new@example.com');
    await page.fill('app-password-input input', 'secret12');
    await page.locator('app-checkbox .box').click();
    await page.getByRole('button', { name: 'Sign Up' }).click();
    await page.getByText('Check your email!').waitFor();
    assert.match(await page.textContent('app-verification'), /available in 0[23]:[0-5]\d/);
    await rig.screenshot('verification');

    const verify = page.getByRole('button', { name: 'Verify Code' });
    await page.fill('#verification-code', ' 12345');
    assert.equal(await verify.isDisabled(), true);
    await page.fill('#verification-code', '000000');
    await verify.click();
    await page.getByText('Invalid verification code').waitFor();
    await page.fill('#verification-code', '123456');
    await verify.click();
    await rig.waitForPath('/main');
    await page.locator('app-main textarea').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('ov_access_token')), 'fresh-token');
    const signup = rig.service.requests.find((r) => r.key === 'POST /api/auth/signup');
    assert.match(signup.url, /\?v=1$/);
    await rig.screenshot('main-after-verification');
  });
});

test('a refused log-in shows the server text and stays on the screen', async () => {
  const routes = {
    'POST /api/auth/signin': () => ({ status: 401, json: { msg: 'Invalid email or password' } }),
  };
  await withRig({ routes }, async (rig) => {
    await rig.goto('/login');
    const page = rig.page;
    const logIn = page.getByRole('button', { name: 'Log In' });
    await logIn.waitFor();
    assert.equal(await logIn.isDisabled(), true);
    await page.fill('#login-email', 'user@example.com');
    await page.fill('app-password-input input', 'wrong-password');
    await logIn.click();
    await page.getByText('Invalid email or password').waitFor();
    assert.equal(rig.path(), '/login');
    assert.equal(await page.evaluate(() => localStorage.getItem('ov_access_token')), null);
    await rig.screenshot('login-refused');
  });
});

test('paste, check, results and cards, export, leave and come back, New', async () => {
  await withRig(
    { storage: SIGNED_IN, native: { savePath: '/home/user/Documents/out' } },
    async (rig) => {
      await rig.goto('/main');
      const page = rig.page;
      const textarea = page.locator('app-main textarea');
      await textarea.waitFor();
      await textarea.fill('10.0.0.1:8080\n  10.0.0.2:3128  \nnot a proxy\n10.0.0.3:1080\n');
      assert.equal(await textOf(rig, '.count-line'), '3 proxies');
      assert.match(await textarea.getAttribute('class'), /valid-proxy/);
      await rig.screenshot('main-pasted');

      await page.getByRole('button', { name: 'Start Check' }).click();
      await page.locator('app-result-table .row.loading').first().waitFor();
      assert.equal(await page.locator('app-result-table .row.loading').count(), 3);
      const check = (await rig.nativeCalls()).find((c) => c.cmd === 'check_proxies_native_async');
      assert.deepEqual(check.args.proxies, ['10.0.0.1:8080', '10.0.0.2:3128', '10.0.0.3:1080']);
      assert.equal(check.args.protocol, 'http');
      assert.equal(check.args.token, 'token-1');
      await rig.screenshot('main-running');

      await rig.emit('proxy-progress', { body: RESULTS });
      await page.locator('app-result-table .row.body').first().waitFor();
      assert.deepEqual(await cardTexts(rig), [
        ['Average Quality Level', 'High'],
        ['Average Risk Score', '28.50%'],
        ['Success Rate', '66.67%'],
      ]);
      assert.deepEqual(await rowTexts(rig), [
        ['10.0.0.1:8080', 'OK', '\u{1F1E9}\u{1F1EA} DE', '5.6.7.8', 'High', '7.000000000000001%'],
        ['10.0.0.2:3128', 'Leaking', '\u{1F1FA}\u{1F1F8} US', '10.0.0.2', 'Medium', '50%'],
        ['10.0.0.3:1080', 'Error', '', '--', '--', '\u2014-'],
      ]);
      await rig.screenshot('main-results');

      await page.getByRole('button', { name: '.CSV' }).click();
      await page.getByRole('button', { name: '.JSON' }).click();
      await page.waitForFunction(() => window.__fakeNative.files.length === 2);
      const [csv, json] = await nativeFiles(rig);
      assert.equal(csv.path, '/home/user/Documents/out');
      assert.equal(csv.baseDir, 'Document');
      assert.equal(
        csv.contents.split('\n')[0] + '\n' + csv.contents.split('\n')[1],
        'port,type,uri,valid,ip,ipLeakingError,quality,score\n"8080","http","10.0.0.1:8080","true","5.6.7.8","false","high","0.07"',
      );
      assert.deepEqual(JSON.parse(json.contents)[2], {
        port: '1080',
        type: 'http',
        uri: '10.0.0.3:1080',
        valid: true,
        ip: null,
        ipLeakingError: false,
        quality: null,
        score: null,
      });
      const saves = (await rig.nativeCalls()).filter((c) => c.cmd === 'plugin:dialog|save');
      assert.deepEqual(
        saves.map((c) => c.args.defaultPath),
        ['proxies.csv', 'proxies.json'],
      );

      // Leave for another screen and come back: the finished check is still there.
      await page.evaluate(() => history.pushState(null, '', '/main/faq'));
      await rig.goto('/main/faq');
      await rig.waitForPath('/main/faq');
      await rig.goto('/main');
      await page.locator('app-result-table .row.body').first().waitFor();
      assert.equal((await rowTexts(rig)).length, 3);
      assert.equal(await textOf(rig, '.protocol-option.active'), 'HTTP');

      await page.getByRole('button', { name: 'New' }).click();
      await textarea.waitFor();
      assert.equal(await textarea.inputValue(), '');
      assert.equal(await page.evaluate(() => localStorage.getItem('kestrilo_cache')), null);
      await rig.screenshot('main-after-new');
    },
  );
});

test('every entry failed: the Connection Error panel with the export still there', async () => {
  await withRig({ storage: SIGNED_IN }, async (rig) => {
    await rig.goto('/main');
    const page = rig.page;
    await page.locator('app-main textarea').fill('10.0.0.3:1080');
    await page.getByRole('button', { name: 'Start Check' }).click();
    await rig.emit('proxy-progress', { status: 'not a result list' });
    await rig.emit('proxy-progress', { body: [RESULTS[2]] });
    await page.getByRole('heading', { name: 'Connection Error' }).waitFor();
    assert.equal(
      await page.getByRole('link', { name: 'Contact our support team' }).getAttribute('target'),
      '_blank',
    );
    assert.equal(await page.getByRole('button', { name: '.JSON' }).count(), 1);
    await rig.screenshot('main-connection-error');
  });
});

test('a .txt file is imported through the picker; a .json file is refused', async () => {
  await withRig({ storage: SIGNED_IN }, async (rig) => {
    await rig.goto('/main');
    const page = rig.page;
    const textarea = page.locator('app-main textarea');
    await textarea.waitFor();
    const input = page.locator('app-main input[type=file]');
    assert.equal(
      await input.getAttribute('accept'),
      '.txt,.csv,.md,text/plain,text/csv,text/markdown',
    );
    await input.setInputFiles({
      name: 'list.json',
      mimeType: 'application/json',
      buffer: Buffer.from('1.2.3.4:80'),
    });
    await page.waitForTimeout(200);
    assert.equal(await textarea.inputValue(), '');
    await input.setInputFiles({
      name: 'LIST.TXT',
      mimeType: 'text/plain',
      buffer: Buffer.from('1.2.3.4:80\r\n5.6.7.8:81:u:p\r\n'),
    });
    await page.waitForFunction(() =>
      document.querySelector('app-main textarea').value.includes('5.6.7.8'),
    );
    assert.equal(await textOf(rig, '.count-line'), '2 proxies');
    await rig.screenshot('main-imported');
  });
});

test('a file dragged over the window shows the overlay and its drop loads the first file', async () => {
  await withRig({ storage: SIGNED_IN }, async (rig) => {
    await rig.goto('/main');
    const page = rig.page;
    await page.locator('app-main textarea').waitFor();
    const transfer = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(['9.9.9.9:9000'], 'first.txt', { type: 'text/plain' }));
      data.items.add(new File(['8.8.8.8:8000'], 'second.txt', { type: 'text/plain' }));
      return data;
    });
    await page.dispatchEvent('app-main textarea', 'dragenter', {
      dataTransfer: transfer,
      clientX: 300,
      clientY: 300,
    });
    const overlay = page.locator('.drop-overlay');
    assert.match(await overlay.getAttribute('class'), /is-active.*entering|entering.*is-active/);
    await page.waitForFunction(() =>
      document.querySelector('.drop-overlay').classList.contains('visible'),
    );
    await page.waitForTimeout(250);
    await rig.screenshot('main-drop-overlay');
    await page.dispatchEvent('app-main textarea', 'drop', {
      dataTransfer: transfer,
      clientX: 300,
      clientY: 300,
    });
    assert.match(await overlay.getAttribute('class'), /leaving/);
    await page.waitForFunction(
      () => document.querySelector('app-main textarea').value === '9.9.9.9:9000',
    );
    await page.waitForFunction(
      () => !document.querySelector('.drop-overlay').classList.contains('is-active'),
    );

    // A text drag shows nothing.
    const text = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'hello');
      return data;
    });
    await page.dispatchEvent('app-main textarea', 'dragenter', { dataTransfer: text });
    assert.doesNotMatch(await overlay.getAttribute('class'), /is-active/);
  });
});

test('a long result list draws only the rows near the view and scrolls to its last entry', async () => {
  await withRig({ storage: SIGNED_IN }, async (rig) => {
    await rig.goto('/main');
    const page = rig.page;
    const lines = Array.from({ length: 3000 }, (_, i) => `10.0.${i >> 8}.${i & 255}:8080`);
    // As a paste does: one input event with the whole text.
    await page.locator('app-main textarea').evaluate((textarea, text) => {
      textarea.value = text;
      textarea.dispatchEvent(new Event('input', { bubbles: true }));
    }, lines.join('\n'));
    await page.getByRole('button', { name: 'Start Check' }).click();
    await page.locator('app-result-table .row.loading').first().waitFor();
    assert.ok((await page.locator('app-result-table .row.loading').count()) < 100);
    await rig.emit('proxy-progress', {
      body: lines.map((uri, i) =>
        entry(uri, { ip: `5.6.${i >> 8}.${i & 255}`, quality: 'high', score: 0.1 }),
      ),
    });
    await page.locator('app-result-table .row.body').first().waitFor();
    assert.ok((await page.locator('app-result-table .row.body').count()) < 100);
    const table = page.locator('app-result-table .table');
    for (let k = 0; k < 4; k++) {
      await table.evaluate((element) => (element.scrollTop = element.scrollHeight));
      await page.waitForTimeout(100);
    }
    const rows = await rowTexts(rig);
    assert.deepEqual(rows.at(-1), [lines.at(-1), 'OK', '', '5.6.11.183', 'High', '10%']);
    await rig.screenshot('main-results-scrolled');
  });
});
