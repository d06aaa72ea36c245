// The qmx serve page: one event stream from the server keeps everything
// current; actions are POSTs of JSON carrying the page's token.
'use strict';

const qmx = {
  token: document.querySelector('meta[name="qmx-token"]').content,
  offsetMs: 0,          // server clock minus this browser's
  variables: new Map(), // id -> row data
  trendPicked: new Set(),
  records: [],          // trend records received: {i, t, v}
  trend: { active: false, channels: [] },
  chart: null,
  chartPaused: false,
  tracePaused: false,
  traceLines: [],
  events: 0,
  link: null,
  sim: null,
  cycleMs: 500,         // the supervision's cycle: a value unread for two is stale
  normalised: false,    // the trend draws each curve on its own 0..1 scale
  chartRaw: [],         // the rows the chart shows, in real values
  chartRange: [],       // per channel {min, max} of those rows
};
window.qmx = qmx;

const $ = (id) => document.getElementById(id);
const MAX_TRACE = 400;
const MAX_CHART = 5000;
const RECORDABLE = new Set(['Int16', 'UInt16', 'Int32', 'UInt32', 'Float32', 'Float64']);

function hex(id) { return '0x' + id.toString(16).toUpperCase().padStart(4, '0'); }
function now() { return Date.now() + qmx.offsetMs; }
function text(el, value) { el.textContent = value == null ? '' : String(value); }

function cell(row, value, cls) {
  const td = row.insertCell();
  text(td, value);
  if (cls) td.className = cls;
  return td;
}

async function post(path, body) {
  const headers = { 'Content-Type': 'application/json' };
  if (qmx.token) headers['X-QMX-Token'] = qmx.token;
  let res;
  try {
    res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body || {}), credentials: 'same-origin' });
  } catch (e) {
    return { ok: false, error: 'no answer from qmx serve: ' + e.message };
  }
  let data = {};
  try { data = await res.json(); } catch (e) { data = { ok: false, error: 'HTTP ' + res.status }; }
  if (!res.ok && data.ok === undefined) data.ok = false;
  return data;
}

// A confirmation inside the page (not window.confirm, which blocks the page).
function confirmAction(message, okLabel) {
  return new Promise((resolve) => {
    text($('confirm-text'), message);
    text($('confirm-ok'), okLabel || 'OK');
    $('confirm').hidden = false;
    const done = (answer) => {
      $('confirm').hidden = true;
      $('confirm-ok').onclick = $('confirm-cancel').onclick = null;
      resolve(answer);
    };
    $('confirm-ok').onclick = () => done(true);
    $('confirm-cancel').onclick = () => done(false);
    $('confirm-ok').focus();
  });
}

function showResult(el, data, okText) {
  el.className = 'result ' + (data.ok ? 'ok' : 'bad');
  text(el, data.ok ? okText : data.error);
}

// ---- identification and header -------------------------------------------
function renderIdent(objects, error) {
  const body = $('ident').tBodies[0];
  body.replaceChildren();
  for (const o of objects || []) {
    const row = body.insertRow();
    cell(row, o.name);
    cell(row, o.value);
    if (o.id === '0x01') text($('product'), o.value);
  }
  text($('ident-error'), error || '');
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

function renderHeader(state) {
  text($('port'), state.port + (state.baud ? ' (' + state.baud + ' baud)' : ''));
  $('simulated').hidden = !state.simulated;
  $('sim-section').hidden = !state.simulated;
}

// ---- variables ------------------------------------------------------------
function renderVariables(rows) {
  qmx.variables = new Map(rows.map((r) => [r.id, Object.assign({}, r)]));
  const body = $('values').tBodies[0];
  body.replaceChildren();
  for (const r of rows) {
    const row = body.insertRow();
    row.id = 'var-' + r.hex;
    row.dataset.id = r.id;
    if (r.error) row.className = 'unreadable';
    cell(row, r.hex);
    cell(row, r.name);
    cell(row, r.type);
    const value = cell(row, r.error ? r.error : r.value, 'value');
    value.dataset.id = r.id;
    cell(row, '', 'age');
    const pick = row.insertCell();
    if (RECORDABLE.has(r.type) && !r.error) {
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.className = 'pick';
      box.title = 'plot in the trend';
      box.checked = qmx.trendPicked.has(r.id);
      box.onchange = () => {
        if (box.checked && qmx.trendPicked.size >= 8) { box.checked = false; text($('trend-error'), 'a trend takes at most 8 variables'); return; }
        if (box.checked) qmx.trendPicked.add(r.id); else qmx.trendPicked.delete(r.id);
        text($('trend-error'), '');
      };
      pick.appendChild(box);
    }
    const actions = row.insertCell();
    const edit = document.createElement('button');
    edit.textContent = 'write';
    edit.onclick = () => { $('write-id').value = r.hex; $('write-value').value = r.value; $('write-value').focus(); };
    const drop = document.createElement('button');
    drop.textContent = '×';
    drop.title = 'remove from the table';
    drop.onclick = async () => { await post('api/watch', { remove: [r.id] }); };
    actions.append(edit, drop);
  }
  renderCounterChoice();
  tickAges();
}

function applyValues(changes) {
  for (const c of changes) {
    const r = qmx.variables.get(c.id);
    if (!r) continue;
    r.value = c.value;
    r.type = c.type;
    r.changedAt = c.changedAt;
    if (c.readAt) r.readAt = c.readAt;
    const td = document.querySelector('td.value[data-id="' + c.id + '"]');
    if (!td) continue;
    text(td, c.value);
    td.classList.add('changed');
    // Restart the fade: the class comes off on the next frame.
    requestAnimationFrame(() => requestAnimationFrame(() => td.classList.remove('changed')));
  }
  tickAges();
}

function age(ms) {
  if (ms < 0) ms = 0;
  if (ms < 10000) return (ms / 1000).toFixed(1) + ' s';
  if (ms < 3600000) return Math.round(ms / 1000) + ' s';
  return Math.round(ms / 3600000) + ' h';
}

function applyReads(d) {
  if (d.cycleMs) qmx.cycleMs = d.cycleMs;
  for (const read of d.reads || []) {
    const r = qmx.variables.get(read.id);
    if (r) r.readAt = read.readAt;
  }
  tickAges();
}

// Why a value must not be taken for live ('' when it is live).
function staleReason(r, t) {
  if (r.error) return '';
  const last = r.readAt ? 'last read ' + age(t - r.readAt) + ' ago' : 'not read yet';
  if (qmx.link && qmx.link.link === 0) return 'link down: ' + last;
  if (!r.readAt) return last;
  if (t - r.readAt > 2 * qmx.cycleMs) {
    return 'stale: ' + last + ', more than two supervision cycles (' + 2 * qmx.cycleMs + ' ms)';
  }
  return '';
}

// The age is the time since the value was last read; the highlight shows a change.
function tickAges() {
  const t = now();
  for (const row of $('values').tBodies[0].rows) {
    const r = qmx.variables.get(Number(row.dataset.id));
    if (!r) continue;
    text(row.cells[4], r.readAt ? age(t - r.readAt) : '');
    const why = staleReason(r, t);
    row.classList.toggle('stale', why !== '');
    for (const i of [3, 4]) row.cells[i].title = why;
  }
}

function renderCounterChoice() {
  const select = $('trend-counter');
  const keep = select.value;
  select.replaceChildren();
  for (const r of qmx.variables.values()) {
    if (!RECORDABLE.has(r.type) || r.error) continue;
    const o = document.createElement('option');
    o.value = r.id;
    o.textContent = r.hex + (r.name ? ' ' + r.name : '');
    select.appendChild(o);
  }
  if (keep) select.value = keep;
  if (!select.value) {
    // A variable named as a counter is the likely choice.
    for (const r of qmx.variables.values()) {
      if (/counter/i.test(r.name || '') && RECORDABLE.has(r.type)) { select.value = r.id; break; }
    }
  }
}

// ---- trend ------------------------------------------------------------------
function chartLabels() {
  return ['time'].concat(qmx.trend.channels.map((c) => c.hex + (c.name ? ' ' + c.name : '')));
}

function resetChart() {
  const labels = chartLabels();
  if (qmx.chart) { qmx.chart.destroy(); qmx.chart = null; }
  if (labels.length < 2) return;
  // The legend sits beside the plot, one line per curve, with the real values.
  qmx.chart = new Dygraph($('chart'), chartData(), {
    labels, legend: 'always', labelsDiv: $('chart-legend'), labelsSeparateLines: true,
    legendFormatter, connectSeparatedPoints: true,
    xlabel: '', drawPoints: false, animatedZooms: false,
    axes: {
      x: {
        axisLabelFormatter: (d) => clock(d), axisLabelWidth: 70, pixelsPerLabel: 110,
        valueFormatter: (ms) => clock(new Date(ms)) + '.' + String(ms % 1000).padStart(3, '0'),
      },
      y: yAxisOptions(),
    },
  });
}

function yAxisOptions() {
  return {
    valueRange: qmx.normalised ? [-0.05, 1.05] : null,
    axisLabelFormatter: (v) => (qmx.normalised ? Math.round(v * 100) + '%' : formatNumber(v)),
  };
}

function realValue(row, col) {
  const r = qmx.chartRaw[row];
  return r ? r[col] : null;
}

function formatNumber(v) {
  if (v == null || Number.isNaN(v)) return '–';
  return Number.isInteger(v) ? String(v) : Number(v.toPrecision(6)).toString();
}

// One line per curve: its colour, name and real value (at the point under
// the mouse, else the latest), and in the normalised view the range that 0..1 spans.
function legendFormatter(data) {
  const last = qmx.chartRaw.length - 1;
  const selected = data.x === undefined ? -1 : data.dygraph.getSelection();
  const row = selected >= 0 ? selected : last;
  let html = data.x === undefined ? '' : '<div class="legend-time">' + data.xHTML + '</div>';
  data.series.forEach((s, i) => {
    const value = formatNumber(realValue(row, i + 1));
    const range = qmx.chartRange[i];
    const span = qmx.normalised && range ? ' <span class="range">(' + formatNumber(range.min) + ' … ' + formatNumber(range.max) + ')</span>' : '';
    html += '<div class="legend-series" data-series="' + i + '"><span class="swatch" style="background:' + s.color + '"></span>' +
      escapeHtml(s.label) + ': <span class="legend-value">' + escapeHtml(value) + '</span>' + span + '</div>';
  });
  return html;
}

function setNormalised(on) {
  qmx.normalised = on;
  if (!qmx.chart) return;
  qmx.chart.updateOptions({ file: chartData(), axes: { y: yAxisOptions() } });
}

function clock(date) {
  return date.toLocaleTimeString([], { hour12: false, hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function chartData() {
  const from = Math.max(0, qmx.records.length - MAX_CHART);
  const raw = [];
  for (let i = from; i < qmx.records.length; i++) {
    const r = qmx.records[i];
    raw.push([new Date(r.t)].concat(r.v));
  }
  if (!raw.length) raw.push([new Date()].concat(qmx.trend.channels.map(() => null)));
  qmx.chartRaw = raw;
  qmx.chartRange = qmx.trend.channels.map((c, i) => {
    let min = Infinity, max = -Infinity;
    for (const r of raw) {
      const v = r[i + 1];
      if (v == null || !Number.isFinite(v)) continue;
      if (v < min) min = v;
      if (v > max) max = v;
    }
    return { min, max };
  });
  if (!qmx.normalised) return raw;
  // Each curve on its own scale: its lowest value at 0, its highest at 1 (a flat one in the middle).
  return raw.map((r) => [r[0]].concat(r.slice(1).map((v, i) => {
    const { min, max } = qmx.chartRange[i];
    if (v == null || !Number.isFinite(v)) return null;
    return max > min ? (v - min) / (max - min) : 0.5;
  })));
}

function redrawChart() {
  if (!qmx.chart || qmx.chartPaused) return;
  // Keep the user's zoom while new records arrive.
  const zoomed = qmx.chart.isZoomed('x');
  qmx.chart.updateOptions({ file: chartData() }, zoomed);
  if (zoomed) qmx.chart.updateOptions({}, false);
}

function renderTrend(trend) {
  if (trend.active) {
    // The table's ticks follow the trend that runs, whoever started it.
    qmx.trendPicked = new Set(trend.channels.map((c) => c.id));
    for (const box of document.querySelectorAll('#values input.pick')) {
      box.checked = qmx.trendPicked.has(Number(box.closest('tr').dataset.id));
    }
    if (trend.counter !== undefined) $('trend-counter').value = trend.counter;
  }
  const changed = JSON.stringify(trend.channels) !== JSON.stringify(qmx.trend.channels) || trend.active !== qmx.trend.active;
  qmx.trend = trend;
  $('trend-start').disabled = false;
  $('trend-stop').disabled = !trend.active;
  $('trend-pause').disabled = !trend.active && !qmx.records.length;
  text($('trend-status'), trend.active
    ? 'recording ' + trend.channels.length + ' variables (counter ' + trend.counterHex + '), ' + qmx.records.length + ' records'
    : (qmx.records.length ? 'stopped, ' + qmx.records.length + ' records' : ''));
  if (changed) resetChart();
}

function addRecords(records) {
  for (const r of records) qmx.records.push(r);
  renderTrend(qmx.trend);
  redrawChart();
}

// ---- alarms -----------------------------------------------------------------
function renderAlarms(alarms) {
  const fill = (table, list, pending) => {
    const body = table.tBodies[0];
    body.replaceChildren();
    for (const a of list || []) {
      const row = body.insertRow();
      row.dataset.number = a.number;
      cell(row, a.number);
      cell(row, a.class);
      cell(row, a.state, 'state');
      cell(row, a.occurred || "");
      cell(row, a.acknowledged || "");
      cell(row, a.cleared || "");
      if (pending) {
        const td = row.insertCell();
        if (a.state !== "Ack'ed") {
          const b = document.createElement('button');
          b.textContent = 'Ack…';
          b.title = 'acknowledge alarm ' + a.number;
          b.className = 'ack';
          b.onclick = async () => {
            if (!await confirmAction('Acknowledge alarm ' + a.number + '?')) return;
            showResult($('alarms-result'), await post('api/alarms/ack', { number: a.number }), 'alarm ' + a.number + ' acknowledged');
          };
          td.appendChild(b);
        }
      }
    }
  };
  fill($('alarms-pending'), alarms.pending, true);
  fill($('alarms-history'), alarms.history, false);
  text($('alarms-error'), alarms.error || '');
}

// ---- link -------------------------------------------------------------------
const STAT_ROWS = [
  ['exchanges', 'exchanges'], ['retries', 'retries'], ['timeouts', 'time-outs'],
  ['crc_errors', 'checksum errors'], ['discarded', 'discarded answers'], ['exceptions', 'exceptions'],
  ['reopens', 'reopens'], ['rtt_p50_us', 'round trip median'], ['rtt_p90_us', 'round trip p90'],
];

function renderLink(link) {
  qmx.link = link;
  const el = $('link');
  el.className = 'link ' + (link.link === 1 ? 'up' : link.link === 0 ? 'down' : 'off');
  text($('link-text'), link.text);
  $('tx').className = 'led' + (link.tx ? ' on' : '');
  $('rx').className = 'led' + (link.rx === 1 ? ' on' : link.rx === 2 ? ' timeout' : '');
  const body = $('stats').tBodies[0];
  body.replaceChildren();
  const s = link.statistics || {};
  for (const [key, label] of STAT_ROWS) {
    if (!(key in s)) continue;
    const row = body.insertRow();
    row.dataset.key = key;
    cell(row, label);
    cell(row, key.startsWith('rtt_') ? (s[key] / 1000).toFixed(1) + ' ms' : s[key]);
  }
  text($('library-error'), link.libraryError || '');
  tickAges();
}

// ---- trace ------------------------------------------------------------------
function addTrace(frames) {
  for (const f of frames) qmx.traceLines.push(f.text);
  if (qmx.traceLines.length > MAX_TRACE) qmx.traceLines.splice(0, qmx.traceLines.length - MAX_TRACE);
  if (!qmx.tracePaused) drawTrace();
}

function drawTrace() {
  const pre = $('trace');
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  text(pre, qmx.traceLines.join('\n'));
  text($('trace-count'), qmx.traceLines.length + ' frames');
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

// ---- simulator --------------------------------------------------------------
function renderSim(sim) {
  qmx.sim = sim;
  text($('sim-power'), sim.powered ? 'Switch off' : 'Switch on');
  text($('sim-cable'), sim.cable ? 'Pull the cable' : 'Plug the cable in');
  text($('sim-state'), (sim.powered ? 'on' : 'off') + ', cable ' + (sim.cable ? 'in' : 'out'));
}

// ---- events -----------------------------------------------------------------
// The write form's types, as the library names them (from the state).
function renderTypes(types) {
  const select = $('write-type');
  if (!types || select.options.length > 1) return;
  for (const t of types) {
    const o = document.createElement('option');
    o.value = o.textContent = t;
    select.appendChild(o);
  }
}

function onState(state) {
  renderTypes(state.types);
  renderHeader(state);
  if (state.cycleMs) qmx.cycleMs = state.cycleMs;
  renderIdent(state.identification, state.identificationError);
  renderVariables(state.variables || []);
  qmx.records = (state.trendRecords || []).slice();
  qmx.trend = { active: false, channels: [] };
  renderTrend(state.trend || { active: false, channels: [] });
  renderAlarms(state.alarms || {});
  if (state.link && 'link' in state.link) renderLink(state.link);
  qmx.traceLines = [];
  addTrace(state.trace || []);
  if (state.sim) renderSim(state.sim);
}

function connect() {
  const source = new EventSource('api/events');
  const on = (name, fn) => source.addEventListener(name, (e) => {
    const data = JSON.parse(e.data);
    if (data.now) qmx.offsetMs = data.now - Date.now();
    qmx.events++;
    fn(data);
  });
  on('state', onState);
  on('identification', (d) => renderIdent(d.objects, d.error));
  on('variables', (d) => renderVariables(d.variables));
  on('values', (d) => applyValues(d.values));
  on('reads', applyReads);
  on('link', renderLink);
  on('alarms', renderAlarms);
  on('trend', (d) => { if (d.active && !qmx.trend.active) qmx.records = []; renderTrend(d); });
  on('records', (d) => addRecords(d.records));
  on('trace', (d) => addTrace(d.frames));
  on('sim', renderSim);
  source.onopen = () => text($('stream'), 'events: live');
  source.onerror = () => text($('stream'), 'events: reconnecting');
}

// ---- actions ------------------------------------------------------------------
function setup() {
  $('write-form').onsubmit = async (e) => {
    e.preventDefault();
    const id = $('write-id').value.trim();
    const value = $('write-value').value;
    const type = $('write-type').value;
    if (!id) { showResult($('write-result'), { ok: false, error: 'name the variable to write' }, ''); return; }
    // The library checks the value first: a refusal shows at once, with no confirmation.
    text($('write-result'), '');
    const check = await post('api/check', { id, value, type });
    if (!check.ok) { showResult($('write-result'), check, ''); return; }
    const current = check.current == null ? '(not read)' : check.current;
    const message = check.hex + (check.name ? ' ' + check.name : '') + ' (' + check.type + '): ' + current + ' → ' + check.value;
    if (!await confirmAction(message, 'Write')) return;
    const data = await post('api/write', { id: check.hex, value: check.value, type: check.type });
    showResult($('write-result'), data, data.ok ? 'wrote ' + data.hex + ' = ' + data.value + ' (' + data.type + ')' : '');
  };
  $('watch-form').onsubmit = async (e) => {
    e.preventDefault();
    const id = $('watch-id').value.trim();
    if (!id) return;
    const data = await post('api/watch', { add: [id] });
    if (data.ok) $('watch-id').value = '';
    else showResult($('write-result'), data, '');
  };
  $('trend-start').onclick = async () => {
    const channels = [...qmx.trendPicked];
    if (!channels.length) { text($('trend-error'), 'tick the variables to plot in the table first'); return; }
    const counter = Number($('trend-counter').value);
    const data = await post('api/trend/start', { counter, channels });
    text($('trend-error'), data.ok ? '' : data.error);
  };
  $('trend-stop').onclick = async () => {
    const data = await post('api/trend/stop', {});
    text($('trend-error'), data.ok ? '' : data.error);
  };
  $('trend-pause').onclick = () => {
    qmx.chartPaused = !qmx.chartPaused;
    text($('trend-pause'), qmx.chartPaused ? 'Resume' : 'Pause');
    redrawChart();
  };
  $('trend-normalise').onchange = () => setNormalised($('trend-normalise').checked);
  $('trend-unzoom').onclick = () => { if (qmx.chart) qmx.chart.resetZoom(); };
  $('ack-all').onclick = async () => {
    if (!await confirmAction('Acknowledge all pending alarms?')) return;
    showResult($('alarms-result'), await post('api/alarms/ack', { all: true }), 'all alarms acknowledged');
  };
  $('delete-history').onclick = async () => {
    if (!await confirmAction('Delete the whole alarm history of the controller? This cannot be undone.')) return;
    showResult($('alarms-result'), await post('api/alarms/delete-history', {}), 'alarm history deleted');
  };
  $('trace-pause').onclick = () => {
    qmx.tracePaused = !qmx.tracePaused;
    text($('trace-pause'), qmx.tracePaused ? 'Resume' : 'Pause');
    if (!qmx.tracePaused) drawTrace();
  };
  $('sim-power').onclick = async () => { await post('api/sim', { powered: !(qmx.sim && qmx.sim.powered) }); };
  $('sim-cable').onclick = async () => { await post('api/sim', { cable: !(qmx.sim && qmx.sim.cable) }); };
  setInterval(tickAges, 250);
  connect();
}

setup();
