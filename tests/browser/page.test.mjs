// The dashboard's page in Debian's chromium: a seeded line shows every slot,
// the chart and the table; the filters; hostile device text stays text; a
// phone-size screen; the README's screenshot.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {board, isoMillis, lineFixture, lively, openPage, pageReady, problemsOf, random,
  startDashboard} from './harness.mjs';

const SCREENSHOT = process.env.SCREENSHOT ?? '';

// What the page shows of the tiles, in page order.
const tilesOf = (page) => page.$$eval('.tile', (tiles) => tiles.map((t) => ({
  station: t.dataset.station,
  slot: t.dataset.slot,
  state: t.dataset.state,
  word: t.querySelector('.tile-state').textContent,
  progress: t.querySelector('.progress').hidden ? null :
    t.querySelector('.progress-bar').style.width,
  board: t.querySelector('.tile-board').textContent,
  count: t.querySelector('.tile-count').textContent,
  diagnostic: t.querySelector('.tile-diagnostic').textContent,
  colour: getComputedStyle(t.querySelector('.tile-state')).color,
  section: t.closest('.station').dataset.station,
})));

// The state words that do not fit whole in their tile, beside the board's number.
const cutStates = (page) => page.$$eval('.tile', (tiles) => tiles.filter((t) => {
  const word = t.querySelector('.tile-state').getBoundingClientRect();
  const board = t.querySelector('.tile-board').getBoundingClientRect();
  return word.right > t.getBoundingClientRect().right - 1 || word.right > board.left + 0.5;
}).map((t) => t.dataset.state));

const rowIds = (page) => page.$$eval('#boards tbody tr', (rows) =>
  rows.map((r) => r.dataset.boardId));

const chartCounts = (page) => page.evaluate(() => {
  const chart = Chart.getChart(document.getElementById('yield-chart'));
  return {done: chart.data.datasets[0].data, failed: chart.data.datasets[1].data,
    labels: chart.data.labels};
});

// The database's own answers, for the page to match.
function newestBoards(records, where = '') {
  return records.query(`SELECT id FROM boards ${where} ORDER BY started DESC, id LIMIT 100`)
      .map((r) => r.id);
}

describe('a seeded line', () => {
  const seeded = lively();
  const line = lineFixture({seed: (records) => {
    records.insertBoards(seeded.boards);
    records.putSlots(seeded.slots);
  }});

  test('shows every slot, grouped by station, with its state, progress, count and diagnostic',
      async () => {
        const page = await openPage(line.browser, line.dashboard.url);
        await pageReady(page, seeded.slots.length);
        const tiles = await tilesOf(page);
        const want = line.records.query(
            'SELECT s.station, s.slot, s.state, s.board, s.frames_acked, s.frames_total, ' +
            '(SELECT count(*) FROM boards b WHERE b.station = s.station AND b.slot = s.slot) ' +
            'AS boards, ifnull((SELECT last_diagnostic FROM boards b WHERE b.station = ' +
            's.station AND b.slot = s.slot ORDER BY started DESC LIMIT 1), \'\') AS diagnostic ' +
            'FROM slots s ORDER BY s.station, s.slot');
        assert.equal(tiles.length, want.length);
        const colours = new Map();
        tiles.forEach((t, i) => {
          const w = want[i];
          assert.deepEqual([t.station, t.slot, t.state, t.section],
              [w.station, w.slot, w.state, w.station]);
          assert.equal(t.word, w.state);
          assert.equal(t.board, `board ${w.board}`);
          assert.equal(t.count, `${w.boards} board${w.boards === 1 ? '' : 's'}`);
          assert.equal(t.diagnostic, w.diagnostic);
          if (w.state === 'flashing') {
            assert.equal(t.progress, `${(100 * w.frames_acked / w.frames_total).toFixed(1)}%`);
          } else {
            assert.equal(t.progress, null, `${w.slot} is ${w.state}: no progress bar`);
          }
          const kind = ['waiting', 'flashing', 'done'].includes(w.state) ? w.state : 'failed';
          if (colours.has(kind)) assert.equal(t.colour, colours.get(kind));
          colours.set(kind, t.colour);
        });
        // Each kind of state has a colour of its own, and its word is whole.
        assert.equal(new Set(colours.values()).size, 4, JSON.stringify([...colours]));
        assert.deepEqual(await cutStates(page), []);
        // The station headings, in order.
        assert.deepEqual(await page.$$eval('.station', (s) => s.map((e) => e.dataset.station)),
            ['east-1', 'east-2', 'rework']);
        assert.deepEqual(await problemsOf(page), []);
        await page.close();
      });

  test('charts done and failed boards per hour and lists the last 100, newest first',
      async () => {
        const page = await openPage(line.browser, line.dashboard.url);
        await pageReady(page, seeded.slots.length);
        await page.waitForFunction(() => document.querySelectorAll('#boards tbody tr').length);
        assert.deepEqual(await rowIds(page), newestBoards(line.records));
        const counts = await chartCounts(page);
        assert.equal(counts.labels.length, 24);
        const hours = line.records.query(
            "SELECT strftime('%Y-%m-%dT%H:00:00Z', finished) AS hour, " +
            "sum(result = 'done') AS done, sum(result <> 'done') AS failed FROM boards " +
            'GROUP BY hour ORDER BY hour');
        const newest = Math.floor(Date.now() / 3600000);
        const done = new Array(24).fill(0);
        const failed = new Array(24).fill(0);
        for (const h of hours) {
          const i = 23 - (newest - Math.floor(Date.parse(h.hour) / 3600000));
          if (i < 0) continue;
          done[i] = h.done;
          failed[i] = h.failed;
        }
        assert.deepEqual(counts.done, done);
        assert.deepEqual(counts.failed, failed);

        if (SCREENSHOT) {
          await page.screenshot({path: SCREENSHOT, type: 'png'});
          assert.ok(fs.statSync(SCREENSHOT).size > 20000);
        }
        assert.deepEqual(await problemsOf(page), []);
        await page.close();
      });

  test('filters the table by station and by result', async () => {
    const page = await openPage(line.browser, line.dashboard.url);
    await pageReady(page, seeded.slots.length);
    const options = (id) => page.$$eval(`#${id} option`, (o) => o.map((e) => e.value));
    assert.deepEqual(await options('filter-station'), ['', 'east-1', 'east-2', 'rework']);
    assert.ok((await options('filter-result')).includes('bad-ack'));

    const cases = [
      {station: 'rework', result: '', where: "WHERE station = 'rework'"},
      {station: '', result: 'bad-ack', where: "WHERE result = 'bad-ack'"},
      {station: 'east-2', result: 'done', where: "WHERE station = 'east-2' AND result = 'done'"},
      {station: 'rework', result: 'killed', where: 'WHERE 0'},
      {station: '', result: '', where: ''},
    ];
    for (const c of cases) {
      await page.select('#filter-station', c.station);
      await page.select('#filter-result', c.result);
      const want = newestBoards(line.records, c.where);
      await page.waitForFunction((ids) => {
        const rows = [...document.querySelectorAll('#boards tbody tr')];
        return JSON.stringify(rows.map((r) => r.dataset.boardId)) === JSON.stringify(ids);
      }, {timeout: 5000}, want).catch(async () => {
        assert.deepEqual(await rowIds(page), want, JSON.stringify(c));
      });
      assert.equal(await page.$eval('#no-boards', (e) => e.hidden), want.length > 0);
      // The chart shows the chosen station's boards, or the whole line's.
      const chart = await chartCounts(page);
      const first = JSON.parse(await page.$eval('#yield-chart', (c) => c.dataset.hours))[0];
      const [total] = line.records.query('SELECT count(*) AS n FROM boards WHERE finished >= ' +
          `'${first.replace('.000Z', 'Z')}'` + (c.station ? ` AND station = '${c.station}'` : ''));
      assert.equal([...chart.done, ...chart.failed].reduce((a, b) => a + b), total.n);
    }
    assert.deepEqual(await problemsOf(page), []);
    await page.close();
  });

  test('fits a phone-size screen without scrolling sideways', async () => {
    for (const viewport of [{width: 390, height: 844, isMobile: true, hasTouch: true,
      deviceScaleFactor: 2}, {width: 320, height: 640, isMobile: true}]) {
      const page = await openPage(line.browser, line.dashboard.url, viewport);
      await pageReady(page, seeded.slots.length);
      const sizes = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        width: document.documentElement.clientWidth,
        widest: Math.max(...[...document.querySelectorAll('body *')]
            .filter((e) => !e.closest('.table-box'))
            .map((e) => e.getBoundingClientRect().right)),
      }));
      assert.ok(sizes.scroll <= sizes.width, JSON.stringify(sizes));
      assert.ok(sizes.widest <= sizes.width + 0.5, JSON.stringify(sizes));
      assert.deepEqual(await cutStates(page), []);
      if (SCREENSHOT && viewport.width === 390) {
        await page.screenshot({path: SCREENSHOT.replace(/\.png$/, '-phone.png'), fullPage: true});
      }
      assert.deepEqual(await problemsOf(page), []);
      await page.close();
    }
  });
});

describe('hostile device text', () => {
  const ansi = '\x1b[31mRED\x1b[0m\x1b]0;title\x07';
  const markup = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  // Bytes that are no UTF-8: a lone continuation byte, a cut sequence, 0xff.
  const invalid = Buffer.concat([Buffer.from('bad '), Buffer.from([0x80, 0xe2, 0x82, 0xff]),
    Buffer.from(' end')]);
  const station = '<b>st</b>&amp;';
  const slot = '/dev/<i>tty</i>';

  const line = lineFixture({seed: (records) => {
    const next = random(7);
    const now = Date.now();
    records.insertBoards([
      board(next, {station, slot, board: 1, result: 'bad-ack', finishedMs: now - 60000,
        last_diagnostic: `${ansi} ${markup}`}),
      board(next, {station, slot: '/dev/ttyS9', board: 2, result: 'timed-out',
        finishedMs: now - 30000, last_diagnostic: invalid}),
    ]);
    records.putSlots([
      {station, slot, state: 'bad-ack', board: 1, frames_acked: 1, frames_total: 3,
        updated: isoMillis(now)},
      {station, slot: '/dev/ttyS9', state: 'timed-out', board: 2, frames_acked: 0,
        frames_total: 3, updated: isoMillis(now)},
    ]);
  }});

  test('shows as literal text and runs nothing', async () => {
    const page = await openPage(line.browser, line.dashboard.url);
    await pageReady(page, 2);
    await page.waitForFunction(() => document.querySelectorAll('#boards tbody tr').length === 2);
    // Control characters are shown as their pictures; the markup as typed.
    const shown = `\u241b[31mRED\u241b[0m\u241b]0;title\u2407 ${markup}`;
    const seen = await page.evaluate(() => ({
      tiles: [...document.querySelectorAll('.tile')].map((t) => ({
        station: t.dataset.station, slot: t.dataset.slot,
        slotText: t.querySelector('.tile-slot-name').textContent,
        diagnostic: t.querySelector('.tile-diagnostic').textContent})),
      heading: document.querySelector('.station-name').firstChild.textContent,
      cells: [...document.querySelectorAll('#boards tbody tr')].map((r) =>
        [...r.cells].map((c) => c.textContent)),
      options: [...document.querySelectorAll('#filter-station option')].map((o) => o.text),
      injected: document.querySelectorAll('img, script:not([src]), b, i').length,
      pwned: window.__pwned ?? null,
    }));
    assert.equal(seen.pwned, null);
    assert.equal(seen.injected, 0);
    assert.equal(seen.heading, station);
    assert.ok(seen.options.includes(station));
    const tile = seen.tiles.find((t) => t.slot === slot);
    assert.equal(tile.station, station);
    assert.equal(tile.slotText, slot);
    assert.equal(tile.diagnostic, shown);
    const other = seen.tiles.find((t) => t.slot === '/dev/ttyS9').diagnostic;
    // The server hands invalid UTF-8 over as replacement characters.
    assert.match(other, /^bad \ufffd+ end$/u);
    const [newest, older] = seen.cells;
    assert.equal(newest[newest.length - 1], other);
    assert.equal(older[older.length - 1], shown);
    assert.equal(older[1], station);
    assert.equal(older[2], slot);
    assert.deepEqual(await problemsOf(page), []);
    await page.close();
  });
});


describe('the event stream', () => {
  const station = 'bench-5';
  const slot = '/dev/ttyACM0';
  const next = random(11);
  const slotRow = (state, acked) => ({station, slot, state, board: 4, frames_acked: acked,
    frames_total: 40, updated: isoMillis(Date.now())});

  const line = lineFixture({serve: false, seed: (records) => {
    records.insertBoards([board(next, {station, slot, board: 3, finishedMs: Date.now() - 5000})]);
    records.putSlots([slotRow('done', 40)]);
  }});

  const tileState = (page) => page.$eval('.tile', (t) => t.dataset.state);

  test('comes back by itself when the dashboard does, with what changed meanwhile',
      async () => {
        line.dashboard = await startDashboard(line.records);
        const page = await openPage(line.browser, line.dashboard.url);
        await pageReady(page, 1);
        await page.evaluate(() => (window.__firstLoad = true));
        await line.dashboard.stop();
        await page.waitForFunction(() =>
          document.getElementById('connection').dataset.state === 'down', {timeout: 10000});
        // What happens while nobody serves the page is not lost.
        const missed = board(next, {station, slot, board: 4, result: 'stalled',
          finishedMs: Date.now()});
        line.records.insertBoards([missed]);
        line.records.putSlots([slotRow('stalled', 17)]);
        line.dashboard = await startDashboard(line.records, {port: line.dashboard.port});
        await page.waitForFunction((id) =>
          document.getElementById('connection').dataset.state === 'live' &&
              document.querySelector('.tile').dataset.state === 'stalled' &&
              document.querySelector(`#boards tr[data-board-id="${id}"]`),
        {timeout: 15000}, missed.id);
        // And the stream itself works again.
        line.records.putSlots([slotRow('flashing', 9)]);
        await page.waitForFunction(() =>
          document.querySelector('.tile').dataset.state === 'flashing', {timeout: 5000});
        assert.equal(await page.evaluate(() => window.__firstLoad), true, 'the page reloaded');
        // Only the refused connections of the time it was away.
        const problems = (await problemsOf(page)).filter((p) =>
          !/ERR_CONNECTION_REFUSED|Failed to load resource|cannot reach/.test(p));
        assert.deepEqual(problems, []);
        await page.close();
      });

  test('behind a token: opened once with it, then live on its cookie', async () => {
    await line.dashboard?.stop();
    const token = path.join(line.dir, 'token');
    const secret = 'line-7-wall-screen-2f9c1d';
    fs.writeFileSync(token, `${secret}\n`, {mode: 0o600});
    line.dashboard = await startDashboard(line.records, {token});
    const stranger = await line.browser.createBrowserContext();
    const refused = await stranger.newPage();
    const answer = await refused.goto(line.dashboard.url);
    assert.equal(answer.status(), 401);
    await stranger.close();

    const context = await line.browser.createBrowserContext();
    const page = await openPage(context, `${line.dashboard.url}?token=${secret}`);
    assert.equal(page.url(), line.dashboard.url, 'the token is not left in the address');
    await pageReady(page, 1);
    line.records.putSlots([slotRow('done', 40)]);
    await page.waitForFunction(() =>
      document.querySelector('.tile').dataset.state === 'done', {timeout: 5000});
    assert.equal(await tileState(page), 'done');
    assert.deepEqual(await problemsOf(page), []);
    await context.close();
  });
});
