// The dashboard's script: reads the service's JSON API with the token the
// page was opened with and draws the figures with Chart.js. The page's
// state is in body[data-state]: loading, ready, empty or error; each chart's
// canvas carries the sum of what it shows in data-total.
'use strict';

(function () {
  const TOKEN_KEY = 'vorlan.token';
  const DAY_MS = 24 * 60 * 60 * 1000;
  const DEFAULT_DAYS = 30;
  const COLOURS = ['#2f6fdb', '#f08c00', '#2b8a3e', '#c92a2a', '#7048e8',
    '#0b7285', '#e64980', '#5c940d', '#862e9c', '#495057'];

  const $ = (id) => document.getElementById(id);

  class TokenRefused extends Error {}

  // The token comes once in the address (/?token=T): it is kept for the
  // tab's life and taken out of the address, so that it stays out of the
  // history and of links copied from the page.
  function takeToken() {
    const params = new URLSearchParams(window.location.search);
    const given = params.get('token');
    if (given !== null) {
      sessionStorage.setItem(TOKEN_KEY, given);
      params.delete('token');
      const rest = params.toString();
      history.replaceState(null, '',
        window.location.pathname + (rest ? '?' + rest : '') + window.location.hash);
    }
    return sessionStorage.getItem(TOKEN_KEY);
  }

  const token = takeToken();

  async function api(path) {
    const headers = {};
    if (token) headers.Authorization = 'Bearer ' + token;
    const reply = await fetch(path, { headers, cache: 'no-store' });
    if (reply.status === 401) throw new TokenRefused();
    let body = null;
    try {
      body = await reply.json();
    } catch (e) {
      body = null;
    }
    if (!reply.ok) {
      const said = body && typeof body.error === 'string' ? body.error : reply.statusText;
      throw new Error('The service answered ' + reply.status + ': ' + said);
    }
    return body;
  }

  // Days as the API writes them, "YYYY-MM-DD" in UTC.
  const dayText = (ms) => new Date(ms).toISOString().slice(0, 10);
  const dayMs = (text) => Date.parse(text + 'T00:00:00Z');

  function daysBetween(from, to) {
    const days = [];
    for (let ms = dayMs(from); ms <= dayMs(to); ms += DAY_MS) days.push(dayText(ms));
    return days;
  }

  function seconds(value) {
    if (value === null || value === undefined) return '—';
    if (value < 120) return value.toFixed(1) + ' s';
    if (value < 7200) return (value / 60).toFixed(1) + ' min';
    if (value < 172800) return (value / 3600).toFixed(1) + ' h';
    return (value / 86400).toFixed(1) + ' days';
  }

  const sum = (values) => values.reduce((a, b) => a + b, 0);

  function setState(state) {
    document.body.dataset.state = state;
  }

  function showMessage(text) {
    const message = $('message');
    message.textContent = text;
    message.hidden = false;
  }

  function fail(error) {
    $('charts').hidden = true;
    $('empty').hidden = true;
    if (error instanceof TokenRefused) {
      showMessage('Wrong or missing token. Open the dashboard with the address ' +
        'that carries the service\'s token: /?token=…');
    } else {
      showMessage(error.message || String(error));
    }
    setState('error');
  }

  function drawChart(id, config, total) {
    const canvas = $(id);
    const old = Chart.getChart(canvas);
    if (old) old.destroy();
    canvas.dataset.total = String(total);
    config.options = Object.assign({
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
    }, config.options || {});
    return new Chart(canvas, config);
  }

  function barOptions(extra) {
    return Object.assign({
      plugins: { legend: { display: false } },
      scales: { y: { beginAtZero: true, ticks: { precision: 0 } } },
    }, extra || {});
  }

  function drawRecords(data, days) {
    const types = [...new Set(data.recordsPerDay.map((r) => r.type))].sort();
    const index = new Map(days.map((d, i) => [d, i]));
    const datasets = types.map((type, i) => ({
      label: type,
      data: new Array(days.length).fill(0),
      backgroundColor: COLOURS[i % COLOURS.length],
    }));
    for (const r of data.recordsPerDay) {
      const at = index.get(r.day);
      if (at !== undefined) datasets[types.indexOf(r.type)].data[at] += r.count;
    }
    drawChart('recordsChart', {
      type: 'bar',
      data: { labels: days, datasets },
      options: {
        plugins: { legend: { position: 'bottom' } },
        scales: {
          x: { stacked: true },
          y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } },
        },
      },
    }, sum(data.recordsPerDay.map((r) => r.count)));
  }

  function drawInstallations(data, days) {
    const perDay = new Map(data.installationsPerDay.map((i) => [i.day, i.value]));
    const values = days.map((d) => perDay.get(d) || 0);
    drawChart('installationsChart', {
      type: 'line',
      data: {
        labels: days,
        datasets: [{
          label: 'Installations', data: values, borderColor: COLOURS[0],
          backgroundColor: COLOURS[0], pointRadius: days.length > 90 ? 0 : 3,
        }],
      },
      options: barOptions(),
    }, sum(data.installationsPerDay.map((i) => i.value)));
  }

  function drawFeatures(data) {
    const features = data.topFeatures;
    drawChart('featuresChart', {
      type: 'bar',
      data: {
        labels: features.map((f) => f.code),
        datasets: [{
          label: 'Uses', data: features.map((f) => f.uses), backgroundColor: COLOURS[0],
          maxBarThickness: 28,
        }],
      },
      options: barOptions({
        indexAxis: 'y',
        scales: { x: { beginAtZero: true, ticks: { precision: 0 } } },
      }),
    }, sum(features.map((f) => f.uses)));

    const body = $('featuresTable').tBodies[0];
    body.replaceChildren();
    for (const f of features) {
      const row = body.insertRow();
      row.dataset.feature = f.code;
      row.insertCell().textContent = f.code;
      const uses = row.insertCell();
      uses.textContent = String(f.uses);
      uses.className = 'number';
      const median = row.insertCell();
      median.textContent = seconds(f.medianSeconds);
      median.className = 'number';
    }
    if (features.length === 0) {
      const cell = body.insertRow().insertCell();
      cell.colSpan = 3;
      cell.textContent = 'No feature was used in this range.';
    }
  }

  function drawNamed(id, named, type) {
    const config = {
      type,
      data: {
        labels: named.map((n) => n.name),
        datasets: [{
          label: 'Count',
          data: named.map((n) => n.count),
          backgroundColor: type === 'bar' ? COLOURS[3] : named.map((_, i) => COLOURS[i % COLOURS.length]),
          maxBarThickness: 48,
        }],
      },
      options: type === 'bar' ? barOptions() : { plugins: { legend: { position: 'right' } } },
    };
    drawChart(id, config, sum(named.map((n) => n.count)));
  }

  function showFigures(data) {
    const figure = (name, text) => {
      document.querySelector('[data-figure="' + name + '"]').textContent = text;
    };
    figure('records', String(data.records));
    figure('installations', String(Math.max(0, ...data.installationsPerDay.map((i) => i.value))));
    figure('cachedRecords', String(data.cachedRecords));
    figure('medianLate', seconds(data.medianLateSeconds));
    figure('maxLate', seconds(data.maxLateSeconds));
  }

  function render(data, product) {
    $('message').hidden = true;
    if (data.records === 0) {
      $('charts').hidden = true;
      let text = 'No records of product ' + data.productId + ' arrived between ' +
        data.from + ' and ' + data.to + '.';
      if (product && product.records > 0) {
        text += ' Its records span ' + product.firstDay + ' to ' + product.lastDay + '.';
      }
      $('emptyText').textContent = text;
      $('empty').hidden = false;
      setState('empty');
      return;
    }
    $('empty').hidden = true;
    // Charts are drawn into visible canvases, so that they take their size.
    $('charts').hidden = false;
    $('rangeTitle').textContent = 'Product ' + data.productId + ', ' + data.from + ' to ' + data.to;
    const days = daysBetween(data.from, data.to);
    showFigures(data);
    drawRecords(data, days);
    drawInstallations(data, days);
    drawFeatures(data);
    drawNamed('exceptionsChart', data.exceptions, 'bar');
    drawNamed('versionsChart', data.versions, 'doughnut');
    drawNamed('systemsChart', data.operatingSystems, 'doughnut');
    setState('ready');
  }

  let products = [];

  async function show() {
    setState('loading');
    const select = $('product');
    if (!select.value) {
      $('charts').hidden = true;
      $('emptyText').textContent = 'The service has no records yet.';
      $('empty').hidden = false;
      setState('empty');
      return;
    }
    const query = new URLSearchParams({ product: select.value, from: $('from').value, to: $('to').value });
    const data = await api('/api/usage?' + query.toString());
    render(data, products.find((p) => String(p.productId) === select.value));
  }

  async function start() {
    const today = Date.now();
    $('to').value = dayText(today);
    $('from').value = dayText(today - (DEFAULT_DAYS - 1) * DAY_MS);

    products = await api('/api/products');
    const select = $('product');
    select.replaceChildren();
    for (const p of products) {
      const option = document.createElement('option');
      option.value = String(p.productId);
      option.textContent = 'Product ' + p.productId + ' (customer ' + p.customerId + ', ' +
        p.records + ' records)';
      select.append(option);
    }
    // The product heard from last is the one most likely wanted.
    let latest = null;
    for (const p of products) {
      if (!latest || p.lastDay > latest.lastDay ||
          (p.lastDay === latest.lastDay && p.records > latest.records)) latest = p;
    }
    if (latest) select.value = String(latest.productId);
    select.disabled = products.length === 0;
    await show();
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('controls').addEventListener('submit', (event) => {
      event.preventDefault();
      show().catch(fail);
    });
    $('product').addEventListener('change', () => show().catch(fail));
    start().catch(fail);
  });
}());
