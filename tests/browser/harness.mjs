// What the browser tests share: a records database of their own (SQLite,
// written with the sqlite3 command), the built flasher-dashboard on it,
// Debian's chromium driven by puppeteer-core, and bootsim boards.

import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';

export const DASHBOARD_BIN = process.env.DASHBOARD_BIN ?? '';
export const FLASHER_BIN = process.env.FLASHER_BIN ?? '';
export const BOOTSIM_BIN = process.env.BOOTSIM_BIN ?? '';
export const FIXTURES_DIR = process.env.FIXTURES_DIR ?? '';
const HERE = path.dirname(fileURLToPath(import.meta.url));

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'flasher-browser-'));
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `ready` (which may be async) until it returns something truthy.
export async function waitFor(ready, what, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await ready();
    if (value) return value;
    if (Date.now() >= until) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// --- the records database -----------------------------------------------------

// The records' tables as the flasher makes them: version 1 had no slots.
export function schema(version) {
  return `
PRAGMA journal_mode=WAL;
CREATE TABLE meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta VALUES ('schema_version', '${version}');
CREATE TABLE boards (
  id TEXT NOT NULL PRIMARY KEY, station TEXT NOT NULL, run_id TEXT NOT NULL,
  slot TEXT NOT NULL, adapter TEXT NOT NULL, board INTEGER NOT NULL,
  image_path TEXT NOT NULL, image_sha256 TEXT NOT NULL, image_size INTEGER NOT NULL,
  frames_total INTEGER NOT NULL, frames_acked INTEGER NOT NULL, resends INTEGER NOT NULL,
  result TEXT NOT NULL, exit_status INTEGER, signal INTEGER, started TEXT NOT NULL,
  finished TEXT NOT NULL, seconds REAL NOT NULL, last_diagnostic TEXT NOT NULL,
  flasher_version TEXT NOT NULL);
CREATE INDEX boards_finished ON boards (finished);
` + (version < 2 ? '' : `
CREATE TABLE slots (station TEXT NOT NULL, slot TEXT NOT NULL, state TEXT NOT NULL,
  board INTEGER NOT NULL, frames_acked INTEGER NOT NULL, frames_total INTEGER NOT NULL,
  updated TEXT NOT NULL, PRIMARY KEY (station, slot));
`);
}

// A text as an SQL literal: its bytes in hex, so that control characters and
// invalid UTF-8 reach the file exactly as given.
export function sqlText(value) {
  const bytes = Buffer.isBuffer(value) ? value : Buffer.from(String(value), 'utf8');
  return `CAST(X'${bytes.toString('hex')}' AS TEXT)`;
}

const sqlValue = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : sqlText(v));

// 2026-12-25T03:14:15Z, and with milliseconds for the slots' `updated`.
export const isoSeconds = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
export const isoMillis = (ms) => new Date(ms).toISOString();

export const BOARD_COLUMNS = ['id', 'station', 'run_id', 'slot', 'adapter', 'board', 'image_path',
  'image_sha256', 'image_size', 'frames_total', 'frames_acked', 'resends', 'result',
  'exit_status', 'signal', 'started', 'finished', 'seconds', 'last_diagnostic',
  'flasher_version'];

export class Records {
  constructor(file) {
    this.file = file;
    this.url = `sqlite:${file}`;
  }

  // A new database file in `dir`, with the tables of schema `version`.
  static create(dir, version = 2) {
    const records = new Records(path.join(dir, 'line.db'));
    records.exec(schema(version));
    return records;
  }

  exec(sql) {
    execFileSync('sqlite3', ['-batch', this.file], {input: sql});
  }

  query(sql) {
    const out = execFileSync('sqlite3', ['-batch', '-json', this.file, sql]).toString();
    return out.trim() === '' ? [] : JSON.parse(out);
  }

  boardSql(b) {
    return `INSERT INTO boards (${BOARD_COLUMNS.join(', ')}) VALUES (` +
        `${BOARD_COLUMNS.map((c) => sqlValue(b[c])).join(', ')});\n`;
  }

  slotSql(s) {
    return 'INSERT INTO slots (station, slot, state, board, frames_acked, frames_total, updated) ' +
        `VALUES (${[s.station, s.slot, s.state, s.board, s.frames_acked, s.frames_total,
          s.updated].map(sqlValue).join(', ')}) ON CONFLICT (station, slot) DO UPDATE SET ` +
        'state = excluded.state, board = excluded.board, frames_acked = excluded.frames_acked, ' +
        'frames_total = excluded.frames_total, updated = excluded.updated;\n';
  }

  insertBoards(boards) {
    this.exec(`BEGIN;\n${boards.map((b) => this.boardSql(b)).join('')}COMMIT;\n`);
  }

  putSlots(slots) {
    this.exec(`BEGIN;\n${slots.map((s) => this.slotSql(s)).join('')}COMMIT;\n`);
  }
}

// A small deterministic generator: the seeded line has the same boards in
// every run, only its times follow the clock.
export function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function uuid(next) {
  const hex = Array.from({length: 32}, () => Math.floor(next() * 16).toString(16)).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-a${hex.slice(17, 20)}-` +
      hex.slice(20, 32);
}

const DIAGNOSTICS = {
  'bad-ack': '(bad ack)',
  'timed-out': 'Bldr |(waiting for "oops?|")',
  'hung-up': 'the tty has gone',
  'stalled': 'no ack for 2 s',
};

// A board record with everything a real one has; `fields` overrides.
export function board(next, fields) {
  const finished = fields.finishedMs;
  const seconds = fields.seconds ?? 9 + next() * 4;
  const total = fields.frames_total ?? 412;
  const result = fields.result ?? 'done';
  const b = {
    id: uuid(next),
    run_id: fields.run_id ?? '6f1c2a9e-0d3b-4c57-9a8e-2b7f31c4d5e6',
    adapter: 'FTDI FT4232H',
    image_path: '/srv/firmware/sensor-node-2.4.1.hex',
    image_sha256: '3b7e1f0c9a2d4e6b8c0f1a3d5e7b9c2d4f6a8b0c1e3d5f7a9b2c4d6e8f0a1b3c',
    image_size: total * 1024,
    frames_total: total,
    frames_acked: result === 'done' ? total : Math.floor(next() * total),
    resends: next() < 0.1 ? 1 : 0,
    result,
    exit_status: result === 'done' ? 0 : 3,
    signal: null,
    started: isoSeconds(finished - seconds * 1000),
    finished: isoSeconds(finished),
    seconds: Math.round(seconds * 1000) / 1000,
    last_diagnostic: DIAGNOSTICS[result] ?? '',
    flasher_version: '1.5 28001e4',
    ...fields,
  };
  delete b.finishedMs;
  return b;
}

// A line that has been busy all day: three stations, most slots flashing,
// a few boards failed, one hour that went badly.
export function lively(now = Date.now()) {
  const next = random(22);
  const stations = [
    {name: 'east-1', slots: Array.from({length: 8}, (_, i) =>
      `/dev/serial/by-id/usb-FTDI_FT4232H_EA${i >> 2}-if0${i % 4}-port0`), rate: 26},
    {name: 'east-2', slots: Array.from({length: 8}, (_, i) =>
      `/dev/serial/by-id/usb-FTDI_FT4232H_EB${i >> 2}-if0${i % 4}-port0`), rate: 24},
    {name: 'rework', slots: ['/dev/ttyUSB0', '/dev/ttyUSB1'], rate: 3},
  ];
  const failures = ['bad-ack', 'bad-ack', 'timed-out', 'hung-up', 'stalled'];
  const boards = [];
  const slots = [];
  for (const station of stations) {
    const numbers = new Map();
    for (let h = 23; h >= 0; --h) {
      const hourStart = Math.floor(now / 3600000) * 3600000 - h * 3600000;
      // The shift change at 8 hours ago is quiet; a bad batch 5 hours ago.
      const quiet = h === 8 ? 0.3 : 1;
      const failRate = h === 5 && station.name === 'east-2' ? 0.45 : 0.04;
      const span = h === 0 ? now - hourStart : 3600000;
      const count = Math.round(station.rate * quiet * (span / 3600000) * (0.8 + 0.4 * next()));
      for (let i = 0; i < count; ++i) {
        const slot = station.slots[Math.floor(next() * station.slots.length)];
        // Boards are numbered in their station's run, whichever slot they were at.
        const n = (numbers.get('') ?? 0) + 1;
        numbers.set('', n);
        numbers.set(slot, n);
        const result = next() < failRate ? failures[Math.floor(next() * failures.length)] : 'done';
        boards.push(board(next, {station: station.name, slot, board: n, result,
          finishedMs: hourStart + Math.floor(((i + next()) / count) * span) - 1000}));
      }
    }
    station.slots.forEach((slot, i) => {
      const n = numbers.get(slot) ?? 0;
      const states = ['flashing', 'flashing', 'flashing', 'waiting', 'flashing', 'done',
        'flashing', 'flashing'];
      let state = states[i % states.length];
      if (station.name === 'east-2' && i === 3) state = 'bad-ack';
      if (station.name === 'rework') state = i === 0 ? 'timed-out' : 'waiting';
      const total = 412;
      const acked = state === 'flashing' ? Math.floor(total * ((i * 0.37 + 0.15) % 1)) : 0;
      const board = state === 'flashing' ? numbers.get('') + 1 + i : n;
      slots.push({station: station.name, slot, state, board,
        frames_acked: state === 'done' ? total : acked,
        frames_total: state === 'waiting' ? 0 : total, updated: isoMillis(now - 800 * i)});
    });
  }
  // No two boards started in the same second, so that "newest first" is one order.
  const taken = new Set();
  for (const b of boards) {
    let started = Date.parse(b.started);
    while (taken.has(started)) started -= 1000;
    taken.add(started);
    b.started = isoSeconds(started);
  }
  // Each failed slot's last board failed the same way.
  for (const s of slots) {
    if (s.state === 'bad-ack' || s.state === 'timed-out') {
      const last = boards.filter((b) => b.station === s.station && b.slot === s.slot).pop();
      if (last) {
        last.result = s.state;
        last.last_diagnostic = DIAGNOSTICS[s.state];
        last.frames_acked = 17;
        last.exit_status = 3;
        s.frames_acked = 17;
      }
    }
  }
  return {boards, slots};
}

// --- the dashboard --------------------------------------------------------------

export class Program {
  constructor(argv, options = {}) {
    this.argv = argv;
    this.out = '';
    this.err = '';
    this.child = spawn(argv[0], argv.slice(1), {stdio: ['ignore', 'pipe', 'pipe'], ...options});
    this.child.stdout.on('data', (d) => (this.out += d));
    this.child.stderr.on('data', (d) => (this.err += d));
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) =>
      resolve({code, signal})));
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
    }
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}

// The built programs the tests run: missing ones are named at once.
export function built(file, name) {
  if (!file || !fs.existsSync(file)) throw new Error(`${name} is not built (${file || 'no path'})`);
  return file;
}

// The dashboard on `records`, on `port` (0: one the system picks); with
// `token`, the file that holds its token. `url` is where it serves.
export async function startDashboard(records, {port = 0, token = null} = {}) {
  const argv = [built(DASHBOARD_BIN, 'flasher-dashboard'), '--records', records.url,
    '--listen', `127.0.0.1:${port}`];
  if (token) argv.push('--token', token);
  const program = new Program(argv);
  try {
    program.url = await waitFor(() => {
      if (program.child.exitCode !== null) throw new Error(`it ended: ${program.err}`);
      return /serving (http:\/\/\S+\/)\n/.exec(program.err)?.[1];
    }, 'flasher-dashboard to serve');
  } catch (e) {
    await program.stop();
    throw e;
  }
  program.port = Number(new URL(program.url).port);
  return program;
}

// For a describe block: before() makes a records database of schema
// `version` in a directory of its own, lets `seed` fill it, starts the
// dashboard on it (unless `serve` is false) and chromium; after() ends them
// and removes the directory.
export function lineFixture({version = 2, serve = true, seed = () => {}} = {}) {
  const line = {};
  before(async () => {
    line.dir = tempDir();
    line.records = Records.create(line.dir, version);
    await seed(line.records, line.dir);
    if (serve) line.dashboard = await startDashboard(line.records);
    line.browser = await launchBrowser();
  });
  after(async () => {
    await line.browser?.close();
    await line.dashboard?.stop();
    fs.rmSync(line.dir, {recursive: true, force: true});
  });
  return line;
}

// --- the browser ------------------------------------------------------------------

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const file = path.join(dir || '.', name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not here
    }
  }
  return null;
}

export function chromiumPath() {
  const file = process.env.CHROMIUM || onPath('chromium') || onPath('chromium-browser');
  if (!file) throw new Error('chromium not found: install it (scripts/setup) or set CHROMIUM');
  return file;
}

export async function launchBrowser() {
  const {default: puppeteer} = await import('puppeteer-core').catch((e) => {
    throw new Error('puppeteer-core is not installed (scripts/setup runs npm ci in ' +
        `tests/browser): ${e.message}`);
  });
  const profile = tempDir();
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
    '--font-render-hinting=none', '--hide-scrollbars',
  ];
  // Chromium's sandbox cannot start as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    args,
    defaultViewport: {width: 1920, height: 1080},
  });
  // The profile goes once chromium has ended (it writes to it until then).
  browser.process()?.once('exit', () => fs.rmSync(profile, {recursive: true, force: true}));
  return browser;
}

// A page with every console error, page error, failed request and CSP
// violation collected in `problems`.
export async function openPage(browser, url, viewport = {width: 1920, height: 1080}) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  page.problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warn') {
      page.problems.push(`console ${m.type()}: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    // Closing the page ends the event stream: that is no fault of the page.
    if (!r.url().endsWith('/events')) {
      page.problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
    }
  });
  page.on('response', (r) => {
    if (r.status() >= 400) page.problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  await page.evaluateOnNewDocument(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective}: ${e.blockedURI} ${e.sample}`);
    });
  });
  await page.goto(url, {waitUntil: 'load'});
  return page;
}

// What the page found wrong so far, CSP violations included.
export async function problemsOf(page) {
  const violations = await page.evaluate(() => window.__violations);
  return [...page.problems, ...violations.map((v) => `CSP violation: ${v}`)];
}

// The page has loaded everything once it is live and has drawn its tiles.
export async function pageReady(page, tiles) {
  await page.waitForFunction((n) =>
    document.querySelectorAll('.tile').length === n &&
        document.getElementById('connection').dataset.state === 'live' &&
        typeof Chart !== 'undefined' && Chart.getChart(document.getElementById('yield-chart')),
  {timeout: 10000}, tiles);
}

// --- boards on bootsim ----------------------------------------------------------

// A bootsim process on a pty of its own; `path` is the pty's slave.
export async function bootsim(dir, name, options = []) {
  const published = path.join(dir, `${name}.pty`);
  const program = new Program([built(BOOTSIM_BIN, 'bootsim'), '--pty-path', published,
    '--timeout', '30', ...options]);
  program.path = await waitFor(() => fs.existsSync(published) &&
      fs.readFileSync(published, 'utf8').trim(), `bootsim ${name}`);
  return program;
}

// A board that stays at its slot once flashed (held_board.py), played by a
// bootsim with `options`; `stop` takes it away.
export async function heldBoard(dir, name, options = []) {
  const device = await bootsim(dir, name, options);
  const published = path.join(dir, `${name}.held`);
  const holder = new Program(['python3', path.join(HERE, 'held_board.py'), published,
    device.path]);
  holder.path = await waitFor(() => fs.existsSync(published) &&
      fs.readFileSync(published, 'utf8').trim(), `the held board ${name}`);
  holder.device = device;
  const stop = holder.stop.bind(holder);
  holder.stop = async () => {
    await stop();
    await device.stop();
  };
  return holder;
}
