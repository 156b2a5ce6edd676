// The page follows a real station: the built flasher at a slot whose boards
// are bootsim processes, writing into the records database that the
// dashboard reads. Nothing reloads the page.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {FIXTURES_DIR, FLASHER_BIN, Program, board, built, heldBoard, lineFixture, openPage,
  problemsOf, random, waitFor} from './harness.mjs';

// Within this long of the database write, the page shows the change.
const LIVE_MS = 2000;

// Records every state each tile takes, with the slot row's own time of the
// change and whether the progress bar showed.
function watchTiles() {
  window.__seen = [];
  const last = new Map();
  const note = () => {
    for (const tile of document.querySelectorAll('.tile')) {
      const state = tile.dataset.state;
      const updated = tile.querySelector('.tile-updated').title.replace(/^updated /, '');
      const key = tile.dataset.slot;
      if (last.get(key) === `${state} ${updated}`) continue;
      last.set(key, `${state} ${updated}`);
      window.__seen.push({slot: key, state, updated, at: Date.now(),
        progress: !tile.querySelector('.progress').hidden});
    }
  };
  new MutationObserver(note).observe(document.getElementById('stations'),
      {subtree: true, childList: true, attributes: true, attributeFilter: ['data-state']});
  note();
}

// The states in the order they came, each once while it lasted.
function statesOf(seen, slot) {
  const states = [];
  for (const s of seen) {
    if (s.slot === slot && states[states.length - 1] !== s.state) states.push(s.state);
  }
  return states;
}

describe('a station at work', () => {
  // The records of an older flasher, before the slots were kept: the
  // station brings the file up to date itself.
  const line = lineFixture({version: 1, seed: (records) => {
    const next = random(3);
    records.insertBoards([1, 2, 3].map((n) => board(next, {station: 'bench-1',
      slot: '/dev/ttyUSB0', board: n, result: 'done', finishedMs: Date.now() - n * 60000})));
  }});

  test('its tile goes to flashing and to done, and its failed board reaches table and chart',
      async () => {
        const page = await openPage(line.browser, line.dashboard.url);
        await page.waitForFunction(() =>
          document.getElementById('connection').dataset.state === 'live' &&
              Chart.getChart(document.getElementById('yield-chart')) &&
              document.querySelectorAll('#boards tbody tr').length === 3);
        assert.equal(await page.$eval('#no-slots', (e) => e.hidden), false);
        await page.evaluate(() => (window.__firstLoad = true));
        await page.evaluate(watchTiles);

        const slot = path.join(line.dir, 'slot-a');
        const station = new Program([built(FLASHER_BIN, 'flasher'),
          `--input=${FIXTURES_DIR}/e2e/three_frames.hex`,
          '--station', `--device=${slot}`, `--records=${line.records.url}`,
          '--station-name', 'bench-3', '--count', '2', '--spool', path.join(line.dir, 'spool')]);
        const tileIs = (state) => page.waitForFunction((s, want) => {
          const tile = [...document.querySelectorAll('.tile')].find((t) => t.dataset.slot === s);
          return tile?.dataset.state === want && tile.dataset.station === 'bench-3';
        }, {timeout: 15000}, slot, state);
        const boards = [];
        try {
          await tileIs('waiting');
          // Slow enough that the flashing is seen while it lasts.
          boards.push(await heldBoard(line.dir, 'good', ['--baud', '19200']));
          fs.symlinkSync(boards[0].path, slot);
          await tileIs('done');
          // Taken away, the next board put in.
          fs.unlinkSync(slot);
          await boards[0].stop();
          await tileIs('waiting');
          boards.push(await heldBoard(line.dir, 'bad', ['--baud', '19200', '--bad-ack', '1']));
          fs.symlinkSync(boards[1].path, slot);
          await tileIs('bad-ack');
          const status = await station.exited;
          assert.equal(status.code, 3, station.err);
        } finally {
          await station.stop();
          for (const b of boards) await b.stop();
        }

        const seen = await page.evaluate(() => window.__seen);
        const states = statesOf(seen, slot);
        const order = ['waiting', 'flashing', 'done', 'waiting', 'flashing', 'bad-ack'];
        assert.deepEqual(states.filter((s) => order.includes(s)).filter((s, i, all) =>
          i === 0 || all[i - 1] !== s), order, JSON.stringify(seen));
        for (const s of seen.filter((x) => x.slot === slot)) {
          const late = s.at - Date.parse(s.updated);
          assert.ok(late < LIVE_MS, `${s.state} shown ${late} ms after its write`);
          if (s.state === 'flashing') assert.ok(s.progress, 'a progress bar while flashing');
        }

        // The failed board: first in the table, counted in the chart's current hour.
        const [failed] = line.records.query(
            "SELECT id, finished FROM boards WHERE station = 'bench-3' AND result = 'bad-ack'");
        assert.ok(failed, 'the failed board has its record');
        await page.waitForSelector(`#boards tbody tr[data-board-id="${failed.id}"]`,
            {timeout: 5000});
        const rows = await page.$$eval('#boards tbody tr', (r) => r.map((e) =>
          [e.dataset.boardId, e.querySelector('.result').textContent]));
        assert.deepEqual(rows[0], [failed.id, 'bad-ack']);
        assert.equal(rows.length, 5);
        const chart = await page.evaluate(() => {
          const canvas = document.getElementById('yield-chart');
          const c = Chart.getChart(canvas);
          return {hours: JSON.parse(canvas.dataset.hours), failed: c.data.datasets[1].data,
            done: c.data.datasets[0].data};
        });
        const hour = new Date(Math.floor(Date.parse(failed.finished) / 3600000) * 3600000)
            .toISOString();
        // The current hour, unless the clock has passed the hour since.
        const i = chart.hours.indexOf(hour);
        assert.ok(i >= chart.hours.length - 2, `${hour} in ${chart.hours}`);
        const want = line.records.query(
            "SELECT sum(result <> 'done') AS failed, sum(result = 'done') AS done FROM boards " +
            `WHERE finished >= '${hour.replace('.000Z', 'Z')}' AND finished < ` +
            `'${new Date(Date.parse(hour) + 3600000).toISOString().replace('.000Z', 'Z')}'`)[0];
        await waitFor(async () => {
          const now = await page.evaluate((n) =>
            Chart.getChart(document.getElementById('yield-chart')).data.datasets[1].data[n], i);
          return now === want.failed;
        }, 'the failed board in the chart', 5000);

        assert.equal(await page.evaluate(() => window.__firstLoad), true, 'the page reloaded');
        assert.deepEqual(await problemsOf(page), []);
        await page.close();
      });
});
