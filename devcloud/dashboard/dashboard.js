// devcloud dashboard: logs a user in through the token route, then polls the account's devices, the
// selected components' readings and the open alerts every few seconds.
// The token lives in this script's memory only: never in an address, a cookie or the browser's storage,
// so closing or reloading the page logs out.
'use strict';

(() => {
  const REFRESH_MS = 3000;
  // A window's readings are thinned into buckets: each bucket keeps its lowest and its highest reading (and
  // the newest bucket its newest), so a series holds at most about two points a bucket: 600 for five
  // minutes, 1440 for an hour, 2880 for a day, however often the boards send.
  // The time axis is labelled at whole steps (a minute, ten minutes, three hours).
  const WINDOWS = {
    '5m': { span: 5 * 60 * 1000, bucket: 1000, step: 60 * 1000 },
    '1h': { span: 60 * 60 * 1000, bucket: 5 * 1000, step: 10 * 60 * 1000 },
    '1d': { span: 24 * 60 * 60 * 1000, bucket: 60 * 1000, step: 3 * 60 * 60 * 1000 },
  };
  const COLOURS = ['#1f5f8b', '#c2410c', '#15803d', '#7e22ce', '#b91c1c', '#0e7490', '#a16207', '#be185d'];

  const $ = (id) => document.getElementById(id);

  // Thrown where an answer belongs to a session that has ended; nobody reports it.
  class SessionEnded extends Error {}

  class ServiceError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // One component's readings in the window, thinned. Each bucket keeps its lowest and its highest reading
  // whatever order they come in: a board that could not reach devcloud for a while sends its readings late,
  // with their own times, and they land in the buckets of those times. The newest bucket shows its newest
  // reading too, so the line reaches the latest value.
  class Series {
    constructor(bucketMs) {
      this.bucketMs = bucketMs;
      this.buckets = new Map(); // bucket number -> { low, high, newest, times }
    }

    // Takes an answer's points, in any order.
    take(points) {
      for (const point of points) {
        const text = typeof point.value === 'string' ? point.value.trim() : '';
        const y = text === '' ? NaN : Number(text);
        if (typeof point.ts === 'number' && Number.isFinite(y)) this.add({ x: point.ts, y });
      }
    }

    add(point) {
      const number = Math.floor(point.x / this.bucketMs);
      const bucket = this.buckets.get(number);
      if (!bucket) {
        this.buckets.set(number, { low: point, high: point, newest: point, times: new Set([point.x]) });
        return;
      }
      // devcloud keeps one reading per component and time, so a time seen again is the same reading.
      bucket.times.add(point.x);
      if (point.y < bucket.low.y) bucket.low = point;
      if (point.y > bucket.high.y) bucket.high = point;
      if (point.x >= bucket.newest.x) bucket.newest = point;
    }

    // Forgets the buckets that lie wholly before the window.
    dropBefore(start) {
      const first = Math.floor(start / this.bucketMs);
      for (const number of this.buckets.keys()) {
        if (number < first) this.buckets.delete(number);
      }
    }

    // How many readings lie from start to end: all that were taken, not only the points kept of them.
    readings(start, end) {
      let count = 0;
      for (const [number, { times }] of this.buckets) {
        const first = number * this.bucketMs;
        if (first >= start && first + this.bucketMs - 1 <= end) {
          count += times.size;
        } else {
          for (const x of times) if (x >= start && x <= end) count++;
        }
      }
      return count;
    }

    // The kept points from start to end, in time order.
    points(start, end) {
      const numbers = [...this.buckets.keys()].sort((a, b) => a - b);
      const shown = [];
      for (const number of numbers) {
        const { low, high, newest } = this.buckets.get(number);
        const kept = [low];
        if (high !== low) kept.push(high);
        if (number === numbers[numbers.length - 1] && !kept.includes(newest)) kept.push(newest);
        kept.sort((a, b) => a.x - b.x);
        for (const point of kept) {
          if (point.x >= start && point.x <= end) shown.push(point);
        }
      }
      return shown;
    }
  }

  let session = null; // { token, user, accounts } while logged in
  let generation = 0; // changes whenever a session ends, so late answers of the old one are dropped
  let view = freshView();
  let chart = null;
  let timer = null;
  let running = false; // a refresh is under way
  let again = false; // another refresh was asked for meanwhile

  function freshView() {
    return {
      accountId: null,
      deviceId: null,
      devices: [],
      window: '5m',
      selected: new Set(), // component ids on the chart
      known: new Set(), // component ids of the picked device seen so far
      series: new Map(), // component id -> Series
      received: 0, // devcloud's number of the newest submission the series hold; 0: the window is still to load
      datasets: new Map(), // component id -> the chart's dataset
      catalog: new Map(), // catalog entry id (a component's type) -> the entry
      readings: 0, // readings in the window, of which the chart draws the kept points
      epoch: 0, // changes with what the chart shows, so answers for an older choice are dropped
      rules: new Map(),
      alerts: [],
    };
  }

  // One REST call with the session's token. Any 401 while logged in ends the session.
  async function api(method, path, body) {
    const started = generation;
    const headers = { Accept: 'application/json' };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (session) headers.Authorization = 'Bearer ' + session.token;
    let response;
    let text;
    try {
      response = await fetch(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store',
        credentials: 'omit',
        redirect: 'error',
      });
      text = await response.text();
    } catch (error) {
      if (started !== generation) throw new SessionEnded();
      throw new ServiceError(0, 'devcloud does not answer');
    }
    if (started !== generation) throw new SessionEnded();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch (error) {
      data = null;
    }
    if (response.status === 401 && session) {
      endSession('Your session has ended (the token expired or was refused). Log in again.');
      throw new SessionEnded();
    }
    if (!response.ok) {
      const message = data && typeof data.message === 'string' ? data.message : 'devcloud answered ' + response.status;
      throw new ServiceError(response.status, message);
    }
    return data;
  }

  const accountPath = (id) => '/v1/api/accounts/' + encodeURIComponent(id);

  // ---- log-in and log-out

  async function logIn(event) {
    event.preventDefault();
    const user = $('login-user').value.trim();
    const password = $('login-password').value;
    $('login-submit').disabled = true;
    showLoginMessage(null);
    try {
      const answer = await api('POST', '/v1/api/auth/token', { username: user, password });
      if (!answer || typeof answer.token !== 'string') throw new ServiceError(0, 'devcloud sent no token');
      session = { token: answer.token, user, accounts: [] };
      $('login-password').value = '';
      const info = await api('GET', '/v1/api/auth/tokenInfo');
      const accounts = info && info.payload && info.payload.accounts;
      session.accounts = Array.isArray(accounts) ? accounts : [];
      showDashboard();
    } catch (error) {
      if (error instanceof SessionEnded) return;
      session = null;
      showLoginMessage(error.status === 401 ? 'Wrong e-mail or password.' : error.message);
    } finally {
      $('login-submit').disabled = false;
    }
  }

  function showLoginMessage(message) {
    const element = $('login-message');
    element.textContent = message || '';
    element.hidden = !message;
  }

  // Forgets the token and everything shown, and brings back the log-in form (with a message, if given).
  function endSession(message) {
    generation++;
    session = null;
    clearTimeout(timer);
    timer = null;
    again = false;
    if (chart) {
      chart.destroy();
      chart = null;
    }
    view = freshView();
    markWindow();
    deviceItems.clear();
    for (const id of ['accounts', 'devices', 'component-list', 'alerts']) $(id).replaceChildren();
    $('chart-status').textContent = '';
    $('dashboard').hidden = true;
    $('who').hidden = true;
    $('login').hidden = false;
    showLoginMessage(message);
    $(message ? 'login-password' : 'login-user').focus();
  }

  function showDashboard() {
    $('login').hidden = true;
    $('who-name').textContent = session.user;
    $('who').hidden = false;
    $('dashboard').hidden = false;
    renderAccounts();
    if (session.accounts.length > 0) {
      selectAccount(session.accounts[0].id);
    } else {
      $('devices-empty').textContent = 'This user belongs to no account.';
      $('devices-empty').hidden = false;
    }
  }

  // ---- choices

  function selectAccount(id) {
    view = Object.assign(freshView(), { accountId: id, window: view.window });
    deviceItems.clear();
    $('devices').replaceChildren();
    $('devices-empty').hidden = true;
    renderAccounts();
    renderComponents();
    renderAlerts();
    showChart();
    refresh();
  }

  function pickDevice(id) {
    view.deviceId = id;
    const device = pickedDevice();
    view.selected = new Set(componentsOf(device).map((component) => component.cid));
    view.known = new Set(view.selected);
    restartChart();
  }

  function pickWindow(name) {
    view.window = name;
    markWindow();
    restartChart();
  }

  function markWindow() {
    for (const button of document.querySelectorAll('[data-window]')) {
      button.setAttribute('aria-pressed', String(button.dataset.window === view.window));
    }
  }

  function toggleComponent(cid, shown) {
    if (shown) view.selected.add(cid);
    else view.selected.delete(cid);
    restartChart();
  }

  // The chart starts over for a new choice: the window is fetched again, the answers under way are dropped.
  function restartChart() {
    view.epoch++;
    view.series = new Map();
    view.received = 0;
    view.datasets = new Map();
    renderDevices();
    renderComponents();
    showChart();
    refresh();
  }

  const pickedDevice = () => view.devices.find((device) => device.deviceId === view.deviceId) || null;
  const componentsOf = (device) => (device && Array.isArray(device.components) ? device.components : []);

  // ---- polling

  async function refresh() {
    if (!session || !view.accountId) return;
    if (running) {
      again = true;
      return;
    }
    clearTimeout(timer);
    timer = null;
    running = true;
    const started = generation;
    let problem = null;
    const results = await Promise.allSettled([refreshDevices(), refreshReadings(), refreshAlerts()]);
    for (const result of results) {
      if (result.status === 'rejected' && !(result.reason instanceof SessionEnded)) problem = result.reason;
    }
    running = false;
    if (!session) return;
    if (started !== generation || again) {
      again = false;
      refresh();
      return;
    }
    showStatus(problem);
    timer = setTimeout(refresh, REFRESH_MS);
  }

  async function refreshDevices() {
    const accountId = view.accountId;
    const [devices, catalog] = await Promise.all([
      api('GET', accountPath(accountId) + '/devices'),
      api('GET', accountPath(accountId) + '/cmpcatalog'),
    ]);
    if (accountId !== view.accountId) return;
    view.devices = Array.isArray(devices) ? devices : [];
    view.catalog = new Map((Array.isArray(catalog) ? catalog : []).map((entry) => [entry.id, entry]));
    // With one device there is nothing to choose: it is picked at once.
    if (!view.deviceId && view.devices.length === 1) {
      pickDevice(view.devices[0].deviceId);
      return;
    }
    // A component that the picked device registers later joins the chart. What it sent so far may lie before
    // the readings asked for since the last poll, so the window is loaded again, as soon as this round ends.
    for (const component of componentsOf(pickedDevice())) {
      if (!view.known.has(component.cid)) {
        view.known.add(component.cid);
        view.selected.add(component.cid);
        view.epoch++;
        view.series = new Map();
        view.received = 0;
        again = true;
      }
    }
    renderDevices();
    renderComponents();
  }

  async function refreshReadings() {
    const epoch = view.epoch;
    const cids = [...view.selected];
    if (!view.deviceId || cids.length === 0) return;
    const chosen = WINDOWS[view.window];
    const now = Date.now();
    const start = now - chosen.span;
    // The first load takes the window; every later one only what devcloud received since, whatever the times
    // of its readings, so late readings fill in the hours they belong to.
    const answer = await api('POST', accountPath(view.accountId) + '/data/search', {
      from: start,
      // A board whose clock runs ahead may send from the future: its readings are kept until their time comes.
      to: now + chosen.span,
      targetFilter: { deviceList: [view.deviceId] },
      metrics: cids.map((id) => ({ id, op: 'none' })),
      receivedAfter: view.received,
    });
    if (epoch !== view.epoch || !answer || !Array.isArray(answer.series)) return;
    if (!Number.isInteger(answer.lastReceived)) throw new ServiceError(0, 'devcloud did not say what it received');
    view.received = answer.lastReceived;
    for (const entry of answer.series) {
      if (!view.selected.has(entry.componentId)) continue;
      let series = view.series.get(entry.componentId);
      if (!series) {
        series = new Series(chosen.bucket);
        view.series.set(entry.componentId, series);
      }
      series.take(Array.isArray(entry.points) ? entry.points : []);
      series.dropBefore(start);
    }
    showChart();
  }

  async function refreshAlerts() {
    const accountId = view.accountId;
    const [alerts, rules] = await Promise.all([
      api('GET', accountPath(accountId) + '/alerts'),
      api('GET', accountPath(accountId) + '/rules'),
    ]);
    if (accountId !== view.accountId) return;
    view.rules = new Map((Array.isArray(rules) ? rules : []).map((rule) => [rule.id, rule]));
    view.alerts = (Array.isArray(alerts) ? alerts : []).filter(
      (alert) => String(alert.status || '').toLowerCase() !== 'closed',
    );
    view.alerts.sort((a, b) => (Number(b.triggered) || 0) - (Number(a.triggered) || 0));
    renderAlerts();
  }

  function showStatus(problem) {
    const status = $('chart-status');
    status.classList.toggle('error', Boolean(problem));
    if (problem) {
      status.textContent = problem.message + '; trying again in a few seconds.';
      return;
    }
    if (typeof Chart === 'undefined') {
      status.classList.add('error');
      status.textContent = 'The chart library is missing on this devcloud (Debian package libjs-chart.js).';
      return;
    }
    let drawn = 0;
    for (const dataset of view.datasets.values()) drawn += dataset.data.length;
    // Thinning keeps fewer points of a longer window; the readings themselves are all there.
    const counts = view.deviceId
      ? plural(drawn, 'point') + ' drawn of ' + plural(view.readings, 'reading') + ' · '
      : '';
    const now = Date.now();
    status.textContent = counts + 'updated ' + clock(now) + ' (' + zoneOf(now) + ')';
  }

  // ---- drawing

  function renderAccounts() {
    const list = $('accounts');
    list.replaceChildren();
    for (const account of session ? session.accounts : []) {
      const button = choiceButton(account.name || account.id, account.role ? 'role: ' + account.role : '');
      button.setAttribute('aria-pressed', String(account.id === view.accountId));
      button.addEventListener('click', () => {
        if (account.id !== view.accountId) selectAccount(account.id);
      });
      list.append(listItem(button));
    }
  }

  // The device list is updated in place, so a click is never lost to a redraw.
  const deviceItems = new Map();

  function renderDevices() {
    const list = $('devices');
    const present = new Set();
    $('devices-empty').hidden = view.devices.length > 0 || !view.accountId;
    for (const device of view.devices) {
      const id = device.deviceId;
      present.add(id);
      let item = deviceItems.get(id);
      if (!item || !list.contains(item.li)) {
        const button = choiceButton('', '');
        button.dataset.deviceId = id;
        const badge = element('span', 'badge');
        button.querySelector('.name').after(badge);
        const components = element('span', 'component-names');
        button.append(components);
        button.addEventListener('click', () => pickDevice(id));
        item = { li: listItem(button), button, badge, components };
        deviceItems.set(id, item);
      }
      const active = String(device.status || '').toLowerCase() === 'active';
      item.button.querySelector('.name').textContent = device.name || id;
      item.badge.textContent = active ? 'active' : 'not activated';
      item.badge.className = 'badge ' + (active ? 'active' : 'inactive');
      const seen = typeof device.lastSeen === 'number' ? 'last reading ' + ago(device.lastSeen) : 'no readings yet';
      item.button.querySelector('.detail').textContent = id + ' · ' + seen;
      const components = componentsOf(device);
      item.components.textContent = components.length
        ? components.map((component) => component.name + ' (' + component.type + ')').join(', ')
        : 'no components';
      item.button.setAttribute('aria-pressed', String(id === view.deviceId));
      list.append(item.li); // keeps devcloud's order
    }
    for (const [id, item] of deviceItems) {
      if (!present.has(id)) {
        item.li.remove();
        deviceItems.delete(id);
      }
    }
  }

  function renderComponents() {
    const device = pickedDevice();
    const components = componentsOf(device);
    $('pick-hint').hidden = Boolean(device);
    $('components').hidden = !device;
    $('chart-title').textContent = device ? 'Readings of ' + (device.name || device.deviceId) : 'Readings';
    const list = $('component-list');
    const signature = JSON.stringify(components.map((c) => [c.cid, c.name, c.type, view.selected.has(c.cid)]));
    if (list.dataset.signature === signature) return;
    list.dataset.signature = signature;
    list.replaceChildren();
    if (device && components.length === 0) list.append(element('span', 'hint', 'This device has no components yet.'));
    for (const component of components) {
      const label = element('label');
      const box = element('input');
      box.type = 'checkbox';
      box.value = component.cid;
      box.checked = view.selected.has(component.cid);
      box.addEventListener('change', () => toggleComponent(component.cid, box.checked));
      label.append(box, document.createTextNode(component.name + ' (' + component.type + ')'));
      list.append(label);
    }
  }

  // No chart until a device is picked: an empty one would only show an axis that means nothing.
  function showChart() {
    const device = pickedDevice();
    $('chart-box').hidden = !device;
    if (!device) {
      if (chart) {
        chart.destroy();
        chart = null;
      }
      return;
    }
    if (typeof Chart === 'undefined') return;
    const chosen = WINDOWS[view.window];
    const now = Date.now();
    const datasets = [];
    const units = []; // in the order of the components: the first unit's axis is on the left
    view.readings = 0;
    componentsOf(device).forEach((component, index) => {
      if (!view.selected.has(component.cid)) return;
      let dataset = view.datasets.get(component.cid);
      if (!dataset) {
        const colour = COLOURS[index % COLOURS.length];
        // A pause longer than a twentieth of the window breaks the line instead of bridging it.
        dataset = { label: component.name, data: [], borderColor: colour, backgroundColor: colour,
                    spanGaps: chosen.span / 20 };
        view.datasets.set(component.cid, dataset);
      }
      const unit = unitOf(component);
      if (!units.includes(unit)) units.push(unit);
      dataset.yAxisID = axisId(units.indexOf(unit));
      const series = view.series.get(component.cid);
      dataset.data = series ? series.points(now - chosen.span, now) : [];
      if (series) view.readings += series.readings(now - chosen.span, now);
      datasets.push(dataset);
    });
    if (!chart) chart = new Chart($('chart'), chartSettings());
    chart.data.datasets = datasets;
    const scales = chart.options.scales;
    scales.x.min = now - chosen.span;
    scales.x.max = now;
    scales.x.title.text = 'Time (' + zoneOf(now) + ')';
    // One value axis per unit, titled with the catalog's unit, alternately on the left and on the right.
    if (units.length === 0) units.push('');
    for (const id of Object.keys(scales)) {
      if (id !== 'x' && !units.some((unit, index) => axisId(index) === id)) delete scales[id];
    }
    units.forEach((unit, index) => {
      scales[axisId(index)] = {
        type: 'linear',
        grace: '5%',
        position: index % 2 === 0 ? 'left' : 'right',
        grid: { drawOnChartArea: index === 0 },
        title: { display: unit !== '', text: unit },
      };
    });
    chart.update('none');
  }

  const axisId = (index) => (index === 0 ? 'y' : 'y' + index);

  // The unit the catalog gives a component's type; '' when the catalog does not hold the type.
  function unitOf(component) {
    const entry = view.catalog.get(component.type);
    return entry && typeof entry.measureunit === 'string' ? entry.measureunit : '';
  }

  function chartSettings() {
    return {
      type: 'line',
      data: { datasets: [] },
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: 'nearest', intersect: false },
        elements: { point: { radius: 2, hitRadius: 6 }, line: { borderWidth: 2, tension: 0 } },
        scales: {
          x: {
            type: 'linear',
            title: { display: true, text: 'Time' },
            // Labels at whole steps only; the window's ends fall between them.
            afterBuildTicks: (scale) => {
              const step = WINDOWS[view.window].step;
              const ticks = [];
              for (let value = Math.ceil(scale.min / step) * step; value <= scale.max; value += step) {
                ticks.push({ value });
              }
              scale.ticks = ticks;
            },
            ticks: {
              maxRotation: 0,
              autoSkipPadding: 16,
              callback: (value) => shortClock(value),
            },
          },
        },
        plugins: {
          legend: { position: 'bottom' },
          tooltip: { callbacks: { title: (items) => (items.length ? dateTime(items[0].parsed.x) : '') } },
        },
      },
    };
  }

  function renderAlerts() {
    const list = $('alerts');
    list.replaceChildren();
    $('alerts-empty').hidden = view.alerts.length > 0;
    for (const alert of view.alerts) {
      const rule = view.rules.get(alert.ruleId);
      const item = element('li', 'alert-item');
      item.dataset.alertId = alert.alertId || '';
      item.append(element('span', 'name', alert.ruleName || (rule && rule.name) || 'Alert'));
      const details = [
        alert.status,
        alert.priority ? 'priority ' + alert.priority : '',
        'device ' + deviceName(alert.deviceId),
        typeof alert.triggered === 'number' ? 'raised ' + ago(alert.triggered) : '',
      ];
      item.append(element('span', 'detail', details.filter(Boolean).join(' · ')));
      item.append(element('span', 'detail rule', rule ? 'Rule: ' + describeRule(rule) : 'Rule ' + alert.ruleId));
      list.append(item);
    }
  }

  function describeRule(rule) {
    const conditions = rule.conditions && Array.isArray(rule.conditions.values) ? rule.conditions.values : [];
    const join = ' ' + String((rule.conditions && rule.conditions.operator) || 'OR').toLowerCase() + ' ';
    const text = conditions
      .map((condition) => {
        const limits = Array.isArray(condition.values) ? condition.values.join(' and ') : '';
        return componentName(condition.component) + ' ' + (condition.operator || '?') + ' ' + limits;
      })
      .join(join);
    return (text || 'no conditions') + (rule.status ? ' (' + rule.status + ')' : '');
  }

  function componentName(component) {
    if (!component) return 'any component';
    const cid = component.cid || component.componentId;
    if (cid) {
      for (const device of view.devices) {
        const found = componentsOf(device).find((c) => c.cid === cid);
        if (found) return found.name;
      }
      return cid;
    }
    return component.name || 'any component';
  }

  function deviceName(id) {
    const device = view.devices.find((d) => d.deviceId === id);
    return device && device.name && device.name !== id ? device.name + ' (' + id + ')' : String(id || '?');
  }

  function choiceButton(name, detail) {
    const button = element('button', 'choice');
    button.type = 'button';
    button.append(element('span', 'name', name), element('span', 'detail', detail));
    return button;
  }

  function listItem(child) {
    const li = element('li');
    li.append(child);
    return li;
  }

  // Every text from devcloud goes in as text, never as markup.
  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Times are shown on the 24-hour clock of the browser's zone, and say which zone that is.
  const TIME = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  const clock = (ms) => new Date(ms).toLocaleTimeString([], Object.assign({ second: '2-digit' }, TIME));
  const shortClock = (ms) => new Date(ms).toLocaleTimeString([], TIME);
  const dateTime = (ms) =>
    new Date(ms).toLocaleString([], Object.assign({ year: 'numeric', month: 'short', day: 'numeric', second: '2-digit' }, TIME)) +
    ' (' + zoneOf(ms) + ')';

  // "UTC", or "local time, UTC+05:30": the browser's offset from UTC at that moment.
  function zoneOf(ms) {
    const offset = -new Date(ms).getTimezoneOffset();
    if (offset === 0) return 'UTC';
    const minutes = Math.abs(offset);
    const two = (n) => String(n).padStart(2, '0');
    return 'local time, UTC' + (offset > 0 ? '+' : '-') + two(Math.floor(minutes / 60)) + ':' + two(minutes % 60);
  }

  const plural = (count, noun) => count + ' ' + noun + (count === 1 ? '' : 's');

  function ago(ms) {
    const seconds = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (seconds < 90) return seconds + ' s ago';
    if (seconds < 90 * 60) return Math.round(seconds / 60) + ' min ago';
    if (seconds < 36 * 3600) return Math.round(seconds / 3600) + ' h ago';
    return dateTime(ms);
  }

  // ---- start

  $('login-form').addEventListener('submit', logIn);
  $('log-out').addEventListener('click', () => endSession(null));
  for (const button of document.querySelectorAll('[data-window]')) {
    button.addEventListener('click', () => pickWindow(button.dataset.window));
  }
  $('login-user').focus();
})();
