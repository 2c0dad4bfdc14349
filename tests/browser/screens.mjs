#!/usr/bin/env node
// The main pages on a desktop screen (1366x900) and on a phone (390x844):
// screenshots of the login page, the menu, the customer list, the customer
// form and the employee list at both sizes, and what a phone user needs:
// no sideways scrolling, no text under 14 CSS pixels as shown, the menu
// reachable from every page. On the desktop the lists use the frame's
// width. The delete confirmation puts the safe choice first and shows the
// destructive button and links differently from the others.
//
// Usage: node screens.mjs PROGRAM WEB_DIR ARTIFACT_DIR
// Needs /usr/bin/chromium and `npm ci` run in this folder.

import path from 'node:path';

import { navigating, runTest, STEP_TIMEOUT, title, withTimeout } from './harness.mjs';

const TOTAL_TIMEOUT = 150000; // CTest's limit is 180 s
const MIN_TEXT_PX = 14;

const SCREENS = [
  { name: 'desktop', options: { viewport: { width: 1366, height: 900 } } },
  { name: 'phone', phone: true,
    options: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true } },
];

// What a frame (or the top page) shows that a phone user could not use:
// sideways scrolling and text smaller than MIN_TEXT_PX as shown (the font
// size times the zoom the browser applies to the whole page). Frames the
// layout hides (no width) are skipped.
function layoutProblems(minPx) {
  const problems = [];
  const width = window.innerWidth;
  if (width === 0) return problems;
  const scale = window.top.visualViewport ? window.top.visualViewport.scale : 1;
  const scroller = document.scrollingElement || document.documentElement;
  if (scroller.scrollWidth > width + 1)
    problems.push(`${location.search || location.pathname}: ${scroller.scrollWidth} px wide in a ${width} px window`);
  const seen = new Set();
  const small = (element, what) => {
    const style = getComputedStyle(element);
    const px = parseFloat(style.fontSize) * scale;
    if (px < minPx - 0.01 && !seen.has(element)) {
      seen.add(element);
      problems.push(`${what} "${(element.value || element.textContent).trim().slice(0, 30)}" at ${px.toFixed(1)} px`);
    }
  };
  const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  if (document.body) {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      if (node.nodeValue.trim() !== '' && node.parentElement && visible(node.parentElement))
        small(node.parentElement, 'text');
    }
    for (const control of document.querySelectorAll('input:not([type=hidden]):not([type=checkbox]):not([type=radio]), select, textarea, button'))
      if (visible(control)) small(control, 'control');
  }
  return problems;
}

async function problemsOf(page) {
  const problems = [];
  for (const frame of page.frames()) problems.push(...(await frame.evaluate(layoutProblems, MIN_TEXT_PX)));
  return problems;
}

async function run(h) {
  const base = await h.startProgram();
  await h.launchBrowser();
  const shots = [];

  for (const screen of SCREENS) {
    const { context, page } = await h.login(base, 'admin', 'kwirt', screen.options);
    const where = ' (' + screen.name + ')';
    const shoot = async (name) => shots.push(await h.shot(page, `screens/${name}-${screen.name}`));
    // The layout of every page shown is checked where a phone shows it.
    const fits = async (what) => {
      if (!screen.phone) return;
      const problems = await problemsOf(page);
      h.check(problems.length === 0, what + ' fits the phone: no sideways scrolling, text of 14 px or more',
        problems.join('\n'));
    };

    await fits('the login page');
    await shoot('login');
    const { menu, main, session } = await h.enterFrameset(page);
    await main.waitForLoadState('load');

    // Opens a menu item: on a phone through the menu button first.
    const fromMenu = async (item) => {
      if (screen.phone && (await menu.evaluate(() => window.innerWidth)) < 300) {
        const toggle = await main.waitForSelector('.menu-toggle', { state: 'visible' });
        await toggle.click();
        await menu.waitForSelector(`a:text-is("${item}")`, { state: 'visible' });
        const width = await menu.evaluate(() => window.innerWidth);
        h.check(width >= 300, `the menu button opens the menu across the phone for ${item}`, `${width} px`);
      }
      await navigating(main, () => menu.click(`a:text-is("${item}")`));
    };

    if (screen.phone) {
      const view = await page.evaluate(() => [window.innerWidth, window.visualViewport.scale]);
      h.check(view[0] === 390 && view[1] === 1, 'the work window is laid out for the phone\'s width, not zoomed out',
        JSON.stringify(view));
      await fits('the start page');
      await main.click('.menu-toggle');
      await menu.waitForSelector('a:text-is("客戶管理")', { state: 'visible' });
      await fits('the menu');
    }
    const menuLink = await menu.evaluate(() => {
      const a = [...document.querySelectorAll('a')].find((e) => e.textContent === '更改個人資料');
      const style = getComputedStyle(a);
      return { font: style.fontFamily, color: style.color, sheet: document.styleSheets.length };
    });
    const firstFont = menuLink.font.split(',')[0].replace(/"/g, '').trim();
    h.check(firstFont !== 'serif' && !/Times/.test(firstFont) && menuLink.color === 'rgb(255, 255, 255)',
      'the menu has the look of the work pages' + where, JSON.stringify(menuLink));
    await shoot('menu');

    await fromMenu('客戶管理');
    h.check((await title(main)) === '客戶列表', 'the menu opens the customer list' + where);
    if (screen.phone) {
      h.check(await main.isVisible('.menu-toggle'), 'the menu button is on the customer list');
    }
    const current = await menu.evaluate(() =>
      [...document.querySelectorAll('a.current')].map((a) => a.textContent));
    h.check(JSON.stringify(current) === '["客戶管理"]', 'the menu marks 客戶管理 as the current item' + where,
      JSON.stringify(current));
    if (!screen.phone) {
      const widths = await main.evaluate(() => [document.getElementById('oTable').getBoundingClientRect().width,
        document.body.clientWidth]);
      h.check(widths[0] >= 0.9 * (widths[1] - 48), 'the customer list uses the width of its frame' + where,
        JSON.stringify(widths));
    }
    const looks = await main.evaluate(() => {
      const link = (text) => getComputedStyle([...document.querySelectorAll('#oTable a')]
        .find((a) => a.textContent === text)).color;
      return { change: link('更改'), remove: link('刪除') };
    });
    h.check(looks.change !== looks.remove, 'the list\'s delete link looks different from its change link' + where,
      JSON.stringify(looks));
    const unreadable = await main.evaluate(() => [...document.querySelectorAll('#oTable th a')]
      .filter((a) => getComputedStyle(a).color === getComputedStyle(a.closest('th')).backgroundColor)
      .map((a) => a.textContent));
    h.check(unreadable.length === 0, 'the list\'s heading links stand out from the heading' + where,
      unreadable.join(', '));
    await fits('the customer list');
    await shoot('customer-list');

    await navigating(main, () => main.click('input[type=button][value="加入"]'));
    h.check((await title(main)) === '加入客戶', 'the add button opens the customer form' + where);
    await fits('the customer form');
    await shoot('customer-form');

    // The delete confirmation of the first customer: nothing is deleted.
    await main.goto(base + '?page=searchCustomer&session=' + session);
    await navigating(main, () => main.click('#oTable a:text-is("刪除")'));
    h.check((await title(main)) === '刪除客戶確認', 'the delete link opens the confirmation' + where);
    const confirm = await main.evaluate(() => {
      const buttons = [...document.querySelectorAll('input[type=button]')];
      const colour = (value) => getComputedStyle(buttons.find((b) => b.value === value)).backgroundColor;
      return { order: buttons.map((b) => b.value), focused: document.activeElement && document.activeElement.value,
        safe: colour('返回上一頁'), remove: colour('是, 立即刪除') };
    });
    h.check(confirm.order.indexOf('返回上一頁') < confirm.order.indexOf('是, 立即刪除') &&
      confirm.focused === '返回上一頁', 'the confirmation focuses the safe choice and puts it first' + where,
    JSON.stringify(confirm));
    h.check(confirm.safe !== confirm.remove, '是, 立即刪除 looks different from the other buttons' + where,
      JSON.stringify(confirm));
    await fits('the delete confirmation');
    if (screen.phone) await shoot('delete-confirmation');

    await fromMenu('員工管理');
    h.check((await title(main)) === '員工列表', 'the menu opens the employee list' + where);
    await fits('the employee list');
    await shoot('employee-list');
    if (screen.phone) {
      // The other pages of the work window, without screenshots.
      for (const other of ['personalEmployeeForm', 'updateBasicSetupForm', 'searchCustomerCategory',
        'insertCustomerLevelForm', 'insertEmployeeForm', 'searchEmployee&name=%3Cnobody%3E']) {
        await main.goto(base + '?page=' + other + '&session=' + session);
        await fits(other);
      }
      await page.goto(base + '?page=searchEmployee');
      await fits('an error page on its own');
      await page.goto(base + 'help/index.htm');
      await fits('the help page');
    }
    await withTimeout(context.close(), STEP_TIMEOUT, 'closing the browser context');
  }
  h.check(shots.length === 11, 'screenshots in ' + path.dirname(shots[0]), shots.join('\n'));
  await h.stopProgram();
}

await runTest('screens.mjs', TOTAL_TIMEOUT, run);
