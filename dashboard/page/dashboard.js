// The line's live view: slot tiles, boards per hour and the last boards,
// loaded from the dashboard's JSON API and kept current from /events.
// Everything a device or a station sent is shown with textContent only:
// it may hold markup, terminal escapes or replacement characters.
'use strict';

(() => {
  const RESULTS = ['done', 'bad-ack', 'hung-up', 'stalled', 'aborted', 'killed', 'timed-out',
                   'interrupted'];
  const HOURS = 24;
  const TABLE_ROWS = 100;
  const HOUR_MS = 3600 * 1000;

  const slots = new Map();    // "station\0slot" -> {data, tile}
  const stations = new Map(); // station -> section element
  const knownStations = new Set();
  let yieldRows = [];         // as /api/yield gives them
  let chart = null;
  let boardsRequest = 0;      // the newest table load; older answers are dropped
  let yieldTimer = null;

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Control characters (terminal escapes among them) made visible as their
  // Unicode pictures, so that an operator sees that they were there.
  function visible(text) {
    return String(text ?? '').replace(/[\u0000-\u001f\u007f]/g, (c) => {
      const code = c.charCodeAt(0);
      return String.fromCharCode(code === 0x7f ? 0x2421 : 0x2400 + code);
    });
  }

  function failedWord(state) {
    return state !== 'waiting' && state !== 'flashing' && state !== 'done';
  }

  // The local time of day; with the date when it is not today's.
  function clock(iso) {
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return visible(iso);
    const time = d.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit', second: '2-digit',
      hourCycle: 'h23'});
    if (d.toDateString() === new Date().toDateString()) return time;
    return `${d.toLocaleDateString([], {month: 'short', day: 'numeric'})} ${time}`;
  }

  async function getJson(path) {
    const answer = await fetch(path, {headers: {Accept: 'application/json'}, cache: 'no-store'});
    if (!answer.ok) throw new Error(`${path}: HTTP ${answer.status}`);
    return answer.json();
  }

  // --- slot tiles ---------------------------------------------------------

  function stationSection(name) {
    let section = stations.get(name);
    if (section) return section;
    section = el('section', 'station');
    section.dataset.station = name;
    const head = el('h3', 'station-name', visible(name));
    const counts = el('span', 'station-counts');
    head.append(counts);
    section.append(head, el('div', 'tiles'));
    // Stations in name order, as the API orders them.
    const container = $('stations');
    const after = [...stations.keys()].filter((s) => s > name).sort()[0];
    container.insertBefore(section, after === undefined ? null : stations.get(after));
    stations.set(name, section);
    noteStation(name);
    return section;
  }

  // By-id and by-path links say the same first part on every slot: the end
  // names the adapter and its port.
  function slotName(slot) {
    return visible(slot).replace(/^\/dev\/serial\/by-(id|path)\//, '');
  }

  function shortSlot(slot, most) {
    const text = slotName(slot);
    return text.length > most ? '…' + text.slice(1 - most) : text;
  }

  function makeTile(data) {
    const tile = el('div', 'tile');
    tile.dataset.station = data.station;
    tile.dataset.slot = data.slot;
    const line = (className, ...parts) => {
      const e = el('div', className);
      e.append(...parts.map((p) => el('span', p)));
      return e;
    };
    const progress = el('div', 'progress');
    progress.append(el('div', 'progress-bar'));
    progress.setAttribute('role', 'progressbar');
    const first = line('tile-line', 'tile-slot', 'tile-updated');
    first.firstChild.append(el('span', 'tile-slot-name'));
    tile.append(first, line('tile-line', 'tile-state', 'tile-board'), progress,
        line('tile-line', 'tile-frames', 'tile-count'), el('div', 'tile-diagnostic'));
    return tile;
  }

  function fillTile(tile, data) {
    const state = String(data.state ?? '');
    tile.dataset.state = state;
    tile.dataset.kind = failedWord(state) ? 'failed' : state;
    const slot = tile.querySelector('.tile-slot');
    slot.firstChild.textContent = slotName(data.slot);
    slot.title = visible(data.slot);
    tile.querySelector('.tile-state').textContent = visible(state);
    const acked = Number(data.frames_acked) || 0;
    const total = Number(data.frames_total) || 0;
    const progress = tile.querySelector('.progress');
    progress.hidden = state !== 'flashing';
    const share = total > 0 ? Math.min(1, acked / total) : 0;
    progress.querySelector('.progress-bar').style.width = `${(share * 100).toFixed(1)}%`;
    progress.setAttribute('aria-valuenow', String(Math.round(share * 100)));
    tile.querySelector('.tile-frames').textContent =
        total > 0 && state !== 'waiting' ? `${acked}/${total}` : '';
    tile.querySelector('.tile-frames').title = 'frames acknowledged/all frames';
    const board = Number(data.board) || 0;
    tile.querySelector('.tile-board').textContent = board > 0 ? `board ${board}` : 'no board yet';
    const count = Number(data.boards) || 0;
    tile.querySelector('.tile-count').textContent = `${count} board${count === 1 ? '' : 's'}`;
    const diagnostic = visible(data.last_diagnostic);
    const diag = tile.querySelector('.tile-diagnostic');
    diag.textContent = diagnostic;
    diag.title = diagnostic;
    const updated = tile.querySelector('.tile-updated');
    updated.textContent = data.updated ? clock(data.updated) : '';
    updated.title = `updated ${visible(data.updated)}`;
  }

  function placeTile(section, tile, slotName) {
    const tiles = section.querySelector('.tiles');
    const next = [...tiles.children].find((t) => t.dataset.slot > slotName);
    tiles.insertBefore(tile, next ?? null);
  }

  function showSlot(data) {
    if (!data || typeof data.station !== 'string' || typeof data.slot !== 'string') return;
    const key = `${data.station}\u0000${data.slot}`;
    let entry = slots.get(key);
    if (!entry) {
      const section = stationSection(data.station);
      entry = {data, tile: makeTile(data)};
      placeTile(section, entry.tile, data.slot);
      slots.set(key, entry);
    }
    entry.data = data;
    fillTile(entry.tile, data);
    countStation(data.station);
    summarize();
  }

  function countStation(name) {
    const section = stations.get(name);
    if (!section) return;
    let flashing = 0, total = 0;
    for (const {data} of slots.values()) {
      if (data.station !== name) continue;
      ++total;
      if (data.state === 'flashing') ++flashing;
    }
    section.querySelector('.station-counts').textContent =
        `${total} slot${total === 1 ? '' : 's'}, ${flashing} flashing`;
  }

  function summarize() {
    let flashing = 0, failed = 0;
    for (const {data} of slots.values()) {
      if (data.state === 'flashing') ++flashing;
      else if (failedWord(data.state)) ++failed;
    }
    let done = 0, bad = 0;
    for (const row of yieldRows) {
      done += Number(row.done) || 0;
      bad += Number(row.failed) || 0;
    }
    const rate = done + bad > 0 ? ` (${((100 * done) / (done + bad)).toFixed(1)} % done)` : '';
    $('summary').textContent =
        `${stations.size} station${stations.size === 1 ? '' : 's'}, ` +
        `${slots.size} slot${slots.size === 1 ? '' : 's'}: ` +
        `${flashing} flashing, ${failed} with a failed last board. ` +
        `Last 24 h: ${done} done, ${bad} failed${rate}`;
    $('no-slots').hidden = slots.size > 0;
  }

  function replaceSlots(rows) {
    const seen = new Set();
    for (const row of rows) {
      seen.add(`${row.station}\u0000${row.slot}`);
      showSlot(row);
    }
    for (const [key, entry] of slots) {
      if (seen.has(key)) continue;
      entry.tile.remove();
      slots.delete(key);
    }
    for (const [name, section] of stations) {
      if (section.querySelector('.tile')) continue;
      section.remove();
      stations.delete(name);
    }
    summarize();
  }

  // --- filters --------------------------------------------------------------

  function addOption(select, value) {
    if ([...select.options].some((o) => o.value === value)) return;
    const option = el('option', '', visible(value));
    option.value = value;
    const next = [...select.options].slice(1).find((o) => o.value > value);
    select.insertBefore(option, next ?? null);
  }

  function noteStation(name) {
    if (typeof name !== 'string' || knownStations.has(name)) return;
    knownStations.add(name);
    addOption($('filter-station'), name);
  }

  function noteResult(word) {
    if (typeof word === 'string' && word !== '') addOption($('filter-result'), word);
  }

  function filters() {
    return {station: $('filter-station').value, result: $('filter-result').value};
  }

  // --- the boards table -----------------------------------------------------

  function boardRow(b) {
    const tr = document.createElement('tr');
    tr.dataset.boardId = b.id;
    tr.dataset.result = b.result;
    tr.dataset.kind = b.result === 'done' ? 'done' : 'failed';
    const cell = (text, className) => {
      const td = el('td', className, text);
      tr.append(td);
      return td;
    };
    cell(clock(b.finished)).title = visible(b.finished);
    cell(visible(b.station));
    const slot = cell(shortSlot(b.slot, 34));
    slot.title = visible(b.slot);
    cell(String(b.board ?? ''), 'num');
    cell(visible(b.result), 'result');
    cell(`${b.frames_acked ?? ''}/${b.frames_total ?? ''}`, 'num');
    cell(String(b.resends ?? ''), 'num');
    cell(typeof b.seconds === 'number' ? b.seconds.toFixed(1) : '', 'num');
    const diag = cell(visible(b.last_diagnostic), 'diagnostic');
    diag.title = visible(b.last_diagnostic);
    return tr;
  }

  function matches(b, f) {
    return (f.station === '' || b.station === f.station) &&
        (f.result === '' || b.result === f.result);
  }

  function showBoards(rows) {
    const body = $('boards').tBodies[0];
    body.replaceChildren(...rows.slice(0, TABLE_ROWS).map(boardRow));
    $('no-boards').hidden = body.rows.length > 0;
  }

  async function loadBoards() {
    const request = ++boardsRequest;
    const f = filters();
    const query = new URLSearchParams({limit: String(TABLE_ROWS)});
    if (f.station) query.set('station', f.station);
    if (f.result) query.set('result', f.result);
    const rows = await getJson(`api/boards?${query}`);
    if (request !== boardsRequest) return;
    for (const b of rows) {
      noteStation(b.station);
      noteResult(b.result);
    }
    showBoards(rows);
  }

  function addBoard(b) {
    if (!b || typeof b.id !== 'string') return;
    noteStation(b.station);
    noteResult(b.result);
    countInChart(b);
    const entry = slots.get(`${b.station}\u0000${b.slot}`);
    if (entry && entry.data.board === b.board) {
      entry.data = {...entry.data, last_diagnostic: b.last_diagnostic};
      fillTile(entry.tile, entry.data);
    }
    if (!matches(b, filters())) return;
    const body = $('boards').tBodies[0];
    if ([...body.rows].some((r) => r.dataset.boardId === b.id)) return;
    body.insertBefore(boardRow(b), body.firstChild);
    while (body.rows.length > TABLE_ROWS) body.lastChild.remove();
    $('no-boards').hidden = true;
  }

  // --- boards per hour --------------------------------------------------------

  function hourStart(ms) {
    return Math.floor(ms / HOUR_MS) * HOUR_MS;
  }

  function chartData() {
    const newest = hourStart(Date.now());
    const hours = [];
    for (let i = HOURS - 1; i >= 0; --i) hours.push(newest - i * HOUR_MS);
    const done = new Array(HOURS).fill(0);
    const failed = new Array(HOURS).fill(0);
    const station = filters().station;
    for (const row of yieldRows) {
      if (station && row.station !== station) continue;
      const i = hours.indexOf(hourStart(Date.parse(row.hour)));
      if (i < 0) continue;
      done[i] += Number(row.done) || 0;
      failed[i] += Number(row.failed) || 0;
    }
    const labels = hours.map((h) =>
        new Date(h).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit', hourCycle: 'h23'}));
    return {labels, hours, done, failed};
  }

  function drawChart() {
    const data = chartData();
    const station = filters().station;
    $('yield-title').textContent =
        station ? `Boards per hour at ${visible(station)}, last 24 hours`
                : 'Boards per hour, last 24 hours';
    const canvas = $('yield-chart');
    canvas.dataset.hours = JSON.stringify(data.hours.map((h) => new Date(h).toISOString()));
    canvas.dataset.done = JSON.stringify(data.done);
    canvas.dataset.failed = JSON.stringify(data.failed);
    // Without Chart.js (a dashboard given no --chart-js file) the rest still works.
    if (typeof Chart === 'undefined') return;
    if (!chart) {
      const css = getComputedStyle(document.documentElement);
      const color = (name) => css.getPropertyValue(name).trim();
      Chart.defaults.color = color('--muted');
      Chart.defaults.font.family = css.fontFamily;
      chart = new Chart(canvas, {
        type: 'bar',
        data: {
          labels: data.labels,
          datasets: [
            {label: 'done', data: data.done, backgroundColor: color('--done'), stack: 'boards'},
            {label: 'failed', data: data.failed, backgroundColor: color('--failed'),
             stack: 'boards'},
          ],
        },
        options: {
          animation: false,
          maintainAspectRatio: false,
          responsive: true,
          interaction: {mode: 'index', intersect: false},
          scales: {
            x: {stacked: true, grid: {display: false}, ticks: {maxRotation: 0, autoSkip: true}},
            y: {stacked: true, beginAtZero: true, ticks: {precision: 0},
                grid: {color: color('--grid')}},
          },
          plugins: {legend: {position: 'top', align: 'end'}},
        },
      });
      return;
    }
    chart.data.labels = data.labels;
    chart.data.datasets[0].data = data.done;
    chart.data.datasets[1].data = data.failed;
    chart.update('none');
  }

  async function loadYield() {
    yieldRows = await getJson(`api/yield?hours=${HOURS}`);
    for (const row of yieldRows) noteStation(row.station);
    drawChart();
    summarize();
  }

  // A new board counts at once; the server's own count replaces it soon
  // after, so that an event seen twice or missed does not stay wrong.
  function countInChart(b) {
    const finished = Date.parse(b.finished);
    if (Number.isNaN(finished)) return;
    const hour = new Date(hourStart(finished)).toISOString().replace('.000Z', 'Z');
    let row = yieldRows.find((r) => r.station === b.station && Date.parse(r.hour) ===
                                    hourStart(finished));
    if (!row) {
      row = {station: b.station, hour, done: 0, failed: 0};
      yieldRows.push(row);
    }
    if (b.result === 'done') ++row.done;
    else ++row.failed;
    drawChart();
    summarize();
    if (yieldTimer === null) {
      yieldTimer = setTimeout(() => {
        yieldTimer = null;
        loadYield().catch(report);
      }, 3000);
    }
  }

  // --- live updates -----------------------------------------------------------

  function setConnection(state, text) {
    const c = $('connection');
    c.dataset.state = state;
    c.textContent = text;
  }

  function report(error) {
    setConnection('error', 'cannot reach the dashboard');
    console.warn(error);
  }

  async function loadAll() {
    const [slotRows] = await Promise.all([getJson('api/slots'), loadYield(), loadBoards()]);
    replaceSlots(slotRows);
  }

  function parse(event) {
    try {
      return JSON.parse(event.data);
    } catch {
      return null;
    }
  }

  let source = null;
  let retry = null;
  function listen() {
    source = new EventSource('events');
    let opened = false;
    source.addEventListener('open', () => {
      setConnection('live', 'live');
      // Anything missed while the stream was down is read again.
      if (opened) loadAll().catch(report);
      opened = true;
    });
    source.addEventListener('error', () => {
      if (source.readyState === EventSource.CLOSED) {
        // The browser gives up on an answer that is not a stream: start again.
        setConnection('down', 'reconnecting…');
        source.close();
        if (retry === null) {
          retry = setTimeout(() => {
            retry = null;
            listen();
            loadAll().catch(report);
          }, 5000);
        }
      } else {
        setConnection('down', 'reconnecting…');
      }
    });
    source.addEventListener('slot', (e) => showSlot(parse(e)));
    source.addEventListener('board', (e) => addBoard(parse(e)));
  }

  function start() {
    for (const word of RESULTS) noteResult(word);
    $('filter-station').addEventListener('change', () => {
      loadBoards().catch(report);
      drawChart();
    });
    $('filter-result').addEventListener('change', () => loadBoards().catch(report));
    $('filters').addEventListener('submit', (e) => e.preventDefault());
    listen();
    loadAll().catch(report);
    // The chart's hours move on even when no board does.
    setInterval(drawChart, 60 * 1000);
  }

  start();
})();
