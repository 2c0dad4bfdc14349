#!/usr/bin/env node
// Bringing a customer list in and taking it out again as a user does it in
// the browser: a small CSV file written in Big5 (as spreadsheet programs on
// Chinese Windows save it) is uploaded on the import page, the preview shows
// its Chinese texts converted, the import is confirmed, the customer is on
// the list, and the list's export button downloads a UTF-8 file with a byte
// order mark that holds the same texts.
//
// Usage: node import_export.mjs PROGRAM WEB_DIR ARTIFACT_DIR
// Needs /usr/bin/chromium and `npm ci` run in this folder.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

import { navigating, runTest, text } from './harness.mjs';

const TOTAL_TIMEOUT = 120000; // CTest's limit is 180 s

const CUSTOMER = { id: 'B5001', name: '台北貿易有限公司', person: '陳大文', telephone: '02-2345 6789' };
const CSV_UTF8 = '編號,公司名稱,聯絡人,聯絡電話\r\n' +
  `${CUSTOMER.id},${CUSTOMER.name},${CUSTOMER.person},${CUSTOMER.telephone}\r\n`;

// glibc's iconv program writes the file as a Big5 spreadsheet would.
const big5 = (utf8) => execFileSync('iconv', ['-f', 'UTF-8', '-t', 'BIG5'], { input: Buffer.from(utf8, 'utf8') });

runTest('import_export.mjs', TOTAL_TIMEOUT, async (h) => {
  const base = await h.startProgram();
  await h.launchBrowser();
  const { page } = await h.login(base, 'admin', 'kwirt', { viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const { menu, main } = await h.enterFrameset(page);

  await navigating(main, () => menu.click('a:text-is("客戶管理")'));
  await navigating(main, () => main.click('input[value="匯入"]'));

  const file = big5(CSV_UTF8);
  h.check(!file.includes(Buffer.from(CUSTOMER.name, 'utf8')), 'the upload is Big5, not UTF-8');
  await main.setInputFiles('input[name=file]', { name: 'customers-big5.csv', mimeType: 'text/csv', buffer: file });
  await navigating(main, () => main.click('input[value="預覽"]'));
  const preview = await text(main);
  h.check(preview.includes(CUSTOMER.name) && preview.includes(CUSTOMER.person),
    'the preview shows the Big5 texts converted', preview);
  h.check(preview.includes('Big5'), 'the preview names the detected encoding', preview);
  await h.shot(page, 'import-preview');

  await navigating(main, () => main.click('input[value="確認匯入"]'));
  const result = await text(main);
  h.check(!result.includes('匯入失敗'), 'the import is stored', result);

  await navigating(main, () => menu.click('a:text-is("客戶管理")'));
  const list = await text(main);
  h.check(list.includes(CUSTOMER.id) && list.includes(CUSTOMER.name), 'the imported customer is on the list', list);

  const [download] = await Promise.all([page.waitForEvent('download'), main.click('input[value="匯出"]')]);
  h.check(/^customers-\d{8}\.csv$/.test(download.suggestedFilename()), 'the export is offered as customers-YYYYMMDD.csv',
    download.suggestedFilename());
  const exported = fs.readFileSync(await download.path());
  h.check(exported[0] === 0xEF && exported[1] === 0xBB && exported[2] === 0xBF, 'the export starts with a byte order mark');
  const exportedText = exported.toString('utf8');
  h.check([CUSTOMER.id, CUSTOMER.name, CUSTOMER.person, CUSTOMER.telephone].every((v) => exportedText.includes(v)),
    'the export holds the imported customer in UTF-8', exportedText.slice(0, 600));
  h.check(exportedText.includes('\r\n'), 'the export ends its lines with CR LF');

  await h.stopProgram();
});
