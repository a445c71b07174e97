// The line's page: the state from the server's event stream, drawn with DOM text only (every
// stored value goes in through textContent), charts drawn as SVG.
'use strict';
(() => {
  const SVG = 'http://www.w3.org/2000/svg';
  let T = {};
  let state = null;
  let source = null;
  let retry = null;
  let recordsAsked = 0;

  const $ = (id) => document.getElementById(id);
  const t = (key, n) => {
    const s = Object.prototype.hasOwnProperty.call(T, key) ? T[key] : key;
    return n === undefined ? s : s.replace('%1', String(n));
  };
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function svg(tag, attrs, text) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  const percent = (x) => (x === null || x === undefined ? '–' : (x * 100).toFixed(1) + ' %');
  const clock = (ms) => {
    const d = new Date(ms);
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  };
  const when = (ms) => new Date(ms).toLocaleString();

  function setConnected(live) {
    const c = $('connection');
    c.textContent = live ? t('live') : t('lost');
    c.className = 'connection ' + (live ? 'live' : 'lost');
    document.body.dataset.connection = live ? 'live' : 'lost';
  }

  function connect() {
    if (source) source.close();
    source = new EventSource('/events');
    source.addEventListener('state', (ev) => {
      setConnected(true);
      state = JSON.parse(ev.data);
      render();
    });
    source.onopen = () => setConnected(true);
    source.onerror = () => {
      setConnected(false);
      // The browser tries again by itself unless the server answered with an error.
      if (source.readyState === EventSource.CLOSED) {
        clearTimeout(retry);
        retry = setTimeout(connect, 3000);
      }
    };
  }

  function stat(label, value) {
    const s = el('span', 'stat');
    s.append(el('span', 'n', value), ' ', el('span', 'label', label));
    return s;
  }
  function statsRow(cls, stats) {
    const row = el('div', cls);
    row.append(stat(t('boards'), stats.boards), stat(t('passed'), stats.passed),
      stat(t('failed'), stats.failed), stat(t('fpy'), percent(stats.firstPassYield)),
      stat(t('perHour'), stats.perHour));
    return row;
  }

  function tileState(p) {
    switch (p.state) {
      case 'pass': return 'PASS ' + Number(p.seconds).toFixed(1) + ' s' + (p.serial !== null ? '  #' + p.serial : '');
      case 'fail': return t('FAIL');
      case 'skip': return t('SKIP');
      case 'writing': case 'verifying': return t(p.state, p.percent);
      default: return t(p.state);
    }
  }

  function tile(station, p, quiet) {
    const colour = p.state === 'pass' ? ' green' : p.state === 'fail' ? ' red' : '';
    const d = el('div', 'tile' + colour + (quiet ? ' quiet' : ''));
    d.dataset.station = station;
    d.dataset.port = p.port;
    d.dataset.state = p.state;
    d.append(el('div', 'tile-port', p.port), el('div', 'tile-state', tileState(p)));
    const lines = [];
    if (p.reason) lines.push(p.reason);
    if (p.uid) lines.push(p.uid);
    if (p.serial !== null && p.state !== 'pass') lines.push('#' + p.serial);
    if (p.remove) lines.push(t('remove'));
    d.append(el('div', 'tile-detail', lines.join('\n')));
    if (p.state === 'writing' || p.state === 'verifying') {
      const bar = el('div', 'bar');
      const fill = el('div');
      fill.style.width = Math.max(0, Math.min(100, p.percent)) + '%';
      bar.append(fill);
      d.append(bar);
    }
    return d;
  }

  function renderStations() {
    const box = $('stations');
    box.replaceChildren();
    for (const s of state.stations) {
      const sec = el('section', 'station');
      sec.dataset.station = s.station;
      sec.dataset.state = s.state;
      const head = el('div', 'station-head');
      head.append(el('span', 'station-name', s.station),
        el('span', 'station-state ' + s.state, t(s.state)));
      if (s.firmwareFile !== undefined)
        head.append(el('span', 'firmware', s.firmwareFile + '  ' + String(s.firmwareSha256).slice(0, 12)),
          el('span', 'since', t('since') + ' ' + when(s.startedMs)));
      sec.append(head, statsRow('station-stats', s.stats));
      const tiles = el('div', 'tiles');
      for (const p of s.ports) tiles.append(tile(s.station, p, s.state !== 'running'));
      sec.append(tiles);
      box.append(sec);
    }
    // The station filter offers the stations known now, keeping the one chosen.
    const sel = $('f-station');
    const chosen = sel.value;
    while (sel.options.length > 1) sel.remove(1);
    for (const s of state.stations) {
      const o = el('option', null, s.station);
      o.value = s.station;
      sel.append(o);
    }
    sel.value = chosen;
    if (sel.value !== chosen) {
      const o = el('option', null, chosen);
      o.value = chosen;
      sel.append(o);
      sel.value = chosen;
    }
  }

  function chart(id, bins, value, max, format) {
    const box = $(id);
    box.replaceChildren();
    const W = 600, H = 160, L = 40, B = 20, top = 10;
    const w = (W - L - 5) / Math.max(1, bins.length);
    const y = (v) => H - B - (v / max) * (H - B - top);
    box.append(svg('line', { x1: L, y1: H - B, x2: W - 5, y2: H - B, class: 'axis' }),
      svg('line', { x1: L, y1: top, x2: L, y2: H - B, class: 'axis' }),
      svg('text', { x: 2, y: top + 8 }, format(max)), svg('text', { x: 2, y: H - B }, format(0)));
    const points = [];
    bins.forEach((b, i) => {
      const v = value(b);
      if (i % 12 === 0) box.append(svg('text', { x: L + i * w, y: H - 5 }, clock(b.t)));
      if (v === null || v === undefined) return;
      if (id === 'chart-boards') {
        if (v > 0) box.append(svg('rect', { x: L + i * w, y: y(v), width: Math.max(1, w - 1), height: H - B - y(v), class: 'barmark' }));
      } else {
        const x = L + i * w + w / 2;
        points.push(x.toFixed(1) + ',' + y(v).toFixed(1));
        box.append(svg('circle', { cx: x.toFixed(1), cy: y(v).toFixed(1), r: 2.5, class: 'dot' }));
      }
    });
    if (points.length) box.append(svg('polyline', { points: points.join(' '), class: 'line' }));
  }

  function recordRow(r) {
    const tr = el('tr');
    tr.dataset.id = r.id;
    const reason = r.result === 'fail' ? r.failureMessage || r.failureKind : r.note;
    tr.append(el('td', null, when(r.startedMs)), el('td', null, r.station), el('td', null, r.port),
      el('td', null, r.uid), el('td', null, r.serial === null ? '' : r.serial),
      el('td', r.result, t(r.result)), el('td', null, reason),
      el('td', null, r.firmwareFile + ' ' + String(r.firmwareSha256).slice(0, 8)));
    return tr;
  }

  function filterQuery() {
    const q = new URLSearchParams();
    if ($('f-station').value) q.set('station', $('f-station').value);
    if ($('f-result').value) q.set('result', $('f-result').value);
    const fw = $('f-firmware').value.trim();
    if (fw) q.set('firmware', fw);
    return q;
  }

  function showRecords(list) {
    $('records').tBodies[0].replaceChildren(...list.map(recordRow));
  }

  async function refreshRecords() {
    const q = filterQuery();
    $('csv').href = '/api/records.csv?' + q.toString();
    if (!q.toString()) {
      if (state) showRecords(state.latest);
      return;
    }
    const asked = ++recordsAsked;
    try {
      const res = await fetch('/api/records?' + q.toString());
      if (asked !== recordsAsked) return;
      if (!res.ok) {
        showRecords([]);
        $('records').tBodies[0].append(el('tr', null, await res.text()));
        return;
      }
      showRecords(await res.json());
    } catch (e) {
      // The event stream shows the lost connection.
    }
  }

  function render() {
    $('problem').textContent = state.problem || '';
    $('store').textContent = state.store || '';
    $('summary').replaceChildren(el('span', 'label', t('line')), statsRow('line-stats', state.line));
    renderStations();
    const most = Math.max(12, ...state.bins.map((b) => b.perHour));
    chart('chart-boards', state.bins, (b) => b.perHour, most, (v) => String(Math.round(v)));
    chart('chart-yield', state.bins, (b) => b.yield, 1, (v) => Math.round(v * 100) + '%');
    $('by-phase').tBodies[0].replaceChildren(...state.failuresByPhase.map((f) => {
      const tr = el('tr');
      tr.append(el('td', null, f.phase), el('td', null, f.count));
      return tr;
    }));
    $('by-address').tBodies[0].replaceChildren(...state.failuresByAddress.map((f) => {
      const tr = el('tr');
      tr.append(el('td', null, f.address), el('td', null, f.count));
      return tr;
    }));
    refreshRecords();
  }

  async function search(ev) {
    ev.preventDefault();
    const q = $('q').value.trim();
    const note = $('search-note');
    const body = $('history').tBodies[0];
    body.replaceChildren();
    note.textContent = '';
    if (!q) return;
    const res = await fetch('/api/board?q=' + encodeURIComponent(q));
    if (!res.ok) {
      note.textContent = res.status === 400 ? t('badQuery') : await res.text();
      return;
    }
    const list = await res.json();
    if (!list.length) note.textContent = t('notFound');
    body.replaceChildren(...list.map(recordRow));
  }

  async function start() {
    T = await (await fetch('/texts.json')).json();
    document.documentElement.lang = T.lang === 'zh' ? 'zh-CN' : 'en';
    document.title = t('title');
    for (const e of document.querySelectorAll('[data-text]')) e.textContent = t(e.dataset.text);
    for (const id of ['f-station', 'f-result']) $(id).addEventListener('change', refreshRecords);
    $('f-firmware').addEventListener('input', refreshRecords);
    $('filters').addEventListener('submit', (ev) => ev.preventDefault());
    $('search').addEventListener('submit', search);
    setConnected(false);
    connect();
  }

  document.addEventListener('DOMContentLoaded', start);
})();
