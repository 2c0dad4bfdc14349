// What the browser tests share: a bounded run, checks that print as they
// pass, a fresh program folder, the program started as a service on a free
// port, Debian's headless Chromium, logging in, and screenshots.
//
// A test script calls runTest(body): the body gets the harness `h` and runs
// its steps; runTest tears everything down and ends the process with the
// test's status.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const WELCOME = '歡迎使用Vorda客戶管理系統 (網上版).';
export const STEP_TIMEOUT = 20000; // one wait in the browser or for the program

// The arguments every browser test takes: PROGRAM WEB_DIR ARTIFACT_DIR.
export function parseArguments(script) {
  const [program, webDir, artifactDir] = process.argv.slice(2);
  if (!program || !webDir || !artifactDir) {
    console.error(`usage: node ${script} PROGRAM WEB_DIR ARTIFACT_DIR`);
    process.exit(2);
  }
  return { program, webDir, artifactDir };
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out: ' + what)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

class Harness {
  constructor({ program, webDir, artifactDir }) {
    Object.assign(this, { program, webDir, artifactDir });
    this.child = null;
    this.browser = null;
    this.folder = null;
    this.output = '';
    this.passed = 0;
    this.exited = null;
  }

  check(ok, what, detail = '') {
    if (!ok) throw new Error(what + (detail ? '\n' + String(detail).slice(0, 2000) : ''));
    this.passed++;
    console.log('ok    ' + what);
  }

  // A fresh program folder with the web files the program serves.
  makeFolder() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwicke-browser-'));
    for (const f of ['login.htm', 'style.css', 'common.js', 'introduction.htm'])
      fs.copyFileSync(path.join(this.webDir, f), path.join(dir, f));
    fs.cpSync(path.join(this.webDir, 'help'), path.join(dir, 'help'), { recursive: true });
    this.folder = dir;
    return dir;
  }

  // Starts the program in a fresh folder on a free port and waits for its
  // start line; gives the server's base address.
  async startProgram() {
    fs.mkdirSync(this.artifactDir, { recursive: true });
    this.makeFolder();
    const port = await freePort();
    const child = spawn(this.program, ['--folder', this.folder, '--port', String(port), '--no-browser', '--console'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const started = new Promise((resolve, reject) => {
      const onData = (data) => {
        this.output += data.toString('utf8');
        if (this.output.includes(WELCOME)) resolve();
      };
      child.stdout.on('data', onData);
      child.stderr.on('data', onData);
      child.on('error', reject);
      this.exited.then(({ code, signal }) =>
        reject(new Error(`the program ended (${code ?? signal}) before starting\n${this.output}`)));
    });
    await withTimeout(started, STEP_TIMEOUT, 'the program\'s start line');
    this.check(true, 'the program started on port ' + port);
    return `http://127.0.0.1:${port}/`;
  }

  async launchBrowser() {
    let chromium;
    try {
      ({ chromium } = await import('playwright-core'));
    } catch (e) {
      throw new Error('playwright-core is missing: run `npm ci` in tests/browser (' + e.message + ')');
    }
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: STEP_TIMEOUT,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    return this.browser;
  }

  // A new browser context (default: a desktop window) showing the login
  // form filled in with the code and password.
  async login(base, id, password, contextOptions = { viewport: { width: 1280, height: 900 } }) {
    const context = await this.browser.newContext({ locale: 'zh-TW', ...contextOptions });
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT);
    page.setDefaultNavigationTimeout(STEP_TIMEOUT);
    await page.goto(base + 'login.htm');
    await page.fill('#loginId', id);
    await page.fill('#loginPassword', password);
    return { context, page };
  }

  // Submits the filled login form; gives the menu and main frames and the
  // session number.
  async enterFrameset(page) {
    await navigating(page.mainFrame(), () => page.click('input[type=submit]'));
    const menu = page.frame({ name: 'menu' });
    const main = page.frame({ name: 'main' });
    this.check(menu !== null && main !== null && (await page.$('frameset')) !== null,
      'login replies with the frameset of menu and main frame', await page.content());
    await menu.waitForSelector('a:text-is("登出系統")');
    const href = await menu.getAttribute('a:text-is("客戶管理")', 'href');
    const session = /session=(\d+)/.exec(href)?.[1];
    this.check(session !== undefined, 'the menu links carry the session', href);
    return { menu, main, session };
  }

  async shot(page, name) {
    const file = path.join(this.artifactDir, name + '.png');
    await page.screenshot({ path: file, fullPage: true });
    console.log('      screenshot ' + file);
    return file;
  }

  // SIGTERM must end the program with exit code 0.
  async stopProgram() {
    this.child.kill('SIGTERM');
    const { code, signal } = await withTimeout(this.exited, 60000, 'the program ending after SIGTERM');
    this.check(code === 0, 'SIGTERM ends the program with exit code 0', `code ${code} signal ${signal}\n${this.output}`);
  }

  async tearDown() {
    if (this.browser) await this.browser.close().catch(() => {});
    this.browser = null;
    const child = this.child;
    if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    if (this.folder) fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// Runs an action that navigates `frame` (a click, a form post) and waits
// until the new document has loaded.
export async function navigating(frame, action) {
  await Promise.all([frame.waitForNavigation({ waitUntil: 'load', timeout: STEP_TIMEOUT }), action()]);
}

export const text = (frame) => frame.evaluate(() => document.body ? document.body.innerText : '');
export const title = (frame) => frame.evaluate(() => document.title);

// Runs the test's body with a harness, bounded by `totalTimeout`
// milliseconds (keep it below CTest's limit), and ends the process.
export async function runTest(script, totalTimeout, body) {
  const h = new Harness(parseArguments(script));
  const watchdog = setTimeout(() => {
    console.error('FAIL  the test took longer than ' + totalTimeout / 1000 + ' s\n' + h.output);
    if (h.child && h.child.exitCode === null) h.child.kill('SIGKILL');
    process.exit(1);
  }, totalTimeout);
  watchdog.unref();
  let failed = 0;
  try {
    await body(h);
  } catch (e) {
    failed = 1;
    console.log('FAIL  ' + (e && e.stack ? e.stack : e));
    console.log('---- program output ----\n' + h.output);
  } finally {
    await h.tearDown();
  }
  console.log(`${h.passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
