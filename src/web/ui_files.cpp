/*
 * Embeds the gateway's management console, a page, its script and its stylesheet, as raw string
 * literals, plus a robots file that asks every crawler to stay out, and hands them out as one
 * fixed list of name, media type and text. The page supplies the elements that the script finds by
 * id. The script talks to the server only by POSTing {path, auth, input} objects to "/rpc/v1" and
 * by a WebSocket at "/ws" for live packets. The token from a login is kept in sessionStorage, so a
 * reload of the tab keeps the user logged in until a 403 or "Log out" drops it.
 */
#include "web/ui_files.hpp"

namespace velmarond {

namespace {

// The login section and the main app share one page, and the script switches between them with the
// hidden attribute. Every id here is looked up by app.js, so renaming one means changing the
// script too. Input names become JSON member names as they stand: the login form's "username" and
// "password" go at the top level of the body, while the other forms are sent under "input". The
// DevAddr patterns ask for 8 hex digits, the same rule the server applies before it forwards a
// send or a delete.
const char* const kIndexHtml = R"UI(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>velmarond gateway</title>
<link rel="stylesheet" href="/ui/style.css">
</head>
<body>
<header><h1>velmarond gateway</h1><button id="logout" hidden>Log out</button></header>
<p id="status" role="status"></p>

<section id="login">
  <h2>Log in</h2>
  <form id="login-form">
    <label>User name <input name="username" autocomplete="username" required></label>
    <label>Password <input name="password" type="password" autocomplete="current-password"></label>
    <button>Log in</button>
  </form>
</section>

<main id="app" hidden>
  <section>
    <h2>Forwarder configuration</h2>
    <textarea id="conf" rows="16" spellcheck="false"></textarea>
    <div><button id="conf-load">Reload</button> <button id="conf-save">Save and restart radio</button></div>
  </section>

  <section>
    <h2>LoRaWAN sessions</h2>
    <table><thead><tr><th>DevAddr</th><th>NetID</th><th>FCntUp</th><th>FCntDn</th><th></th></tr></thead>
      <tbody id="sessions"></tbody></table>
    <button id="sessions-load">Refresh</button>
    <form id="session-add">
      <label>Region <input name="region" value="AS_923_925"></label>
      <label>DevAddr <input name="devAddr" pattern="[0-9A-Fa-f]{8}" required></label>
      <label>NetID <input name="netId" pattern="[0-9A-Fa-f]{6}" required></label>
      <label>NwkSKey <input name="nwkSKey" pattern="[0-9A-Fa-f]{32}" required></label>
      <label>AppSKey <input name="appSKey" pattern="[0-9A-Fa-f]{32}" required></label>
      <button>Add session</button>
    </form>
  </section>

  <section>
    <h2>Send a packet</h2>
    <form id="send">
      <label>DevAddr <input name="devAddr" pattern="[0-9A-Fa-f]{8}" required></label>
      <label>Payload (hex) <input name="payload" pattern="([0-9A-Fa-f]{2})*"></label>
      <label>Frequency (Hz) <input name="freq" type="number" value="923200000"></label>
      <label>Power (dBm) <input name="power" type="number" value="14"></label>
      <label>SF <input name="sf" type="number" value="10" min="7" max="12"></label>
      <label>CR 4/ <input name="cr" type="number" value="5" min="5" max="8"></label>
      <label><input name="invert" type="checkbox" checked> Inverted IQ</label>
      <button>Send</button>
    </form>
  </section>

  <section>
    <h2>Live packets</h2>
    <p id="ws-state">disconnected</p>
    <div class="scroll"><table><thead><tr><th>Time (UTC)</th><th>Freq (MHz)</th><th>RSSI</th><th>SNR</th><th>Payload</th><th>Content</th></tr></thead>
      <tbody id="packets"></tbody></table></div>
  </section>

  <section>
    <h2>Administration</h2>
    <form id="password">
      <input id="password-user" autocomplete="username" hidden>
      <label>Current password <input name="currentPassword" type="password" autocomplete="current-password"></label>
      <label>New password <input name="newPassword" type="password" autocomplete="new-password"></label>
      <button>Change password</button>
    </form>
    <p>SSH service: <button id="sshd-start">Start</button> <button id="sshd-stop">Stop</button></p>
  </section>
</main>
<script src="/ui/app.js"></script>
</body>
</html>
)UI";

// api() adds the token to every call but the login. A reply that is not JSON becomes an error
// naming the HTTP status and up to 200 characters of the body. A 403 from any other route clears
// the token and shows the login. formInput() sends a checkbox as a boolean and a number field as
// Number, so an empty number field goes as 0. changes() sends only edited members: loaded
// {"a":{"x":1,"y":2},"b":3} and edited {"a":{"x":1,"y":5},"b":3} give {"a":{"y":5}}. The live feed
// keeps the newest 50 rows on top and retries 3000 ms after a close while a token exists.
// disconnectFeed() clears onclose first, so a logout schedules no retry.
const char* const kAppJs = R"UI('use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  let token = sessionStorage.getItem('auth');

  function status(text, bad) {
    $('status').textContent = text;
    $('status').className = bad ? 'bad' : '';
  }

  async function api(path, extra) {
    const body = Object.assign({ path }, extra || {});
    if (token && path !== 'login/password') body.auth = token;
    const res = await fetch('/rpc/v1', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    let reply;
    try { reply = JSON.parse(text); } catch (e) {
      throw new Error('HTTP ' + res.status + (text ? ': ' + text.slice(0, 200) : ''));
    }
    if (reply.error) {
      if (res.status === 403 && path !== 'login/password') showLogin();
      throw new Error(reply.error.message + ' (' + reply.error.code + ')');
    }
    return reply.output;
  }

  function formInput(form) {
    const out = {};
    for (const el of form.elements) {
      if (!el.name) continue;
      if (el.type === 'checkbox') out[el.name] = el.checked;
      else if (el.type === 'number') out[el.name] = Number(el.value);
      else out[el.name] = el.value;
    }
    return out;
  }

  function action(fn) {
    return async (ev) => {
      if (ev) ev.preventDefault();
      try { await fn(ev); } catch (e) { status(e.message, true); }
    };
  }

  function showLogin() {
    token = null;
    sessionStorage.removeItem('auth');
    disconnectFeed();
    $('login').hidden = false;
    $('app').hidden = true;
    $('logout').hidden = true;
  }

  function showApp() {
    $('login').hidden = true;
    $('app').hidden = false;
    $('logout').hidden = false;
    loadConf().catch((e) => status(e.message, true));
    loadSessions().catch((e) => status(e.message, true));
    connectFeed();
  }

  let loadedConf = {};
  async function loadConf() {
    loadedConf = await api('forwarder-config/get');
    $('conf').value = JSON.stringify(loadedConf, null, 2);
  }

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // The members of b that differ from a, objects compared member by member,
  // so that a save sends only what was edited: the server merges the patch
  // into the file and takes request bodies of 4 KiB at most.
  function changes(a, b) {
    const out = {};
    for (const [k, v] of Object.entries(b)) {
      const old = isObject(a) ? a[k] : undefined;
      if (isObject(v) && isObject(old)) {
        const d = changes(old, v);
        if (Object.keys(d).length) out[k] = d;
      } else if (JSON.stringify(v) !== JSON.stringify(old)) {
        out[k] = v;
      }
    }
    return out;
  }

  async function loadSessions() {
    const out = await api('lora-session/list');
    const rows = $('sessions');
    rows.textContent = '';
    for (const s of out.items || []) {
      const tr = document.createElement('tr');
      for (const v of [s.devAddr, s.netId, s.fCntUp, s.fCntDn]) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      const del = document.createElement('button');
      del.textContent = 'Delete';
      del.onclick = action(async () => {
        await api('lora-session/delete', { input: { devAddr: s.devAddr } });
        await loadSessions();
      });
      tr.appendChild(document.createElement('td')).appendChild(del);
      rows.appendChild(tr);
    }
  }

  const fixed1 = (v) => (typeof v === 'number' ? v.toFixed(1) : v);

  // Decoded content as "key=value" pairs, fractions cut to three places.
  function contentText(c) {
    if (!c || typeof c !== 'object') return '';
    return Object.entries(c).map(([k, v]) => k + '=' + (typeof v === 'number' && !Number.isInteger(v)
      ? Number(v.toFixed(3)) : (typeof v === 'object' ? JSON.stringify(v) : v))).join(' ');
  }

  let feed = null;
  function disconnectFeed() {
    if (!feed) return;
    const f = feed;
    feed = null;
    f.onclose = null;
    f.close();
    $('ws-state').textContent = 'disconnected';
  }

  function connectFeed() {
    if (feed) return;
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    feed = new WebSocket(proto + '//' + location.host + '/ws');
    feed.onopen = () => { $('ws-state').textContent = 'connected'; };
    feed.onclose = () => {
      $('ws-state').textContent = 'disconnected, retrying';
      feed = null;
      if (token) setTimeout(() => { if (token) connectFeed(); }, 3000);
    };
    feed.onmessage = (msg) => {
      let items;
      try { items = JSON.parse(msg.data).event.items; } catch (e) { return; }
      for (const p of items) {
        const tr = document.createElement('tr');
        const cells = [
          [String(p.timestamp || '').replace('T', ' ').replace('Z', ''), 'num'],
          [typeof p.freq === 'number' ? (p.freq / 1e6).toFixed(3) : p.freq, 'num'],
          [fixed1(p.rssi), 'num'],
          [fixed1(p.snr), 'num'],
          [p.payload, 'hex'],
          [contentText(p.content), 'txt'],
        ];
        for (const [v, cls] of cells) {
          const td = document.createElement('td');
          td.textContent = v;
          td.className = cls;
          tr.appendChild(td);
        }
        const rows = $('packets');
        rows.insertBefore(tr, rows.firstChild);
        while (rows.children.length > 50) rows.removeChild(rows.lastChild);
      }
    };
  }

  $('login-form').onsubmit = action(async (ev) => {
    const out = await api('login/password', formInput(ev.target));
    token = out.auth;
    sessionStorage.setItem('auth', token);
    ev.target.reset();
    status('Logged in');
    showApp();
  });
  $('logout').onclick = () => { showLogin(); status('Logged out'); };
  $('conf-load').onclick = action(loadConf);
  $('conf-save').onclick = action(async () => {
    let patch;
    try { patch = JSON.parse($('conf').value); } catch (e) { throw new Error('The configuration is not JSON'); }
    if (!isObject(patch)) throw new Error('The configuration must be a JSON object');
    status('Saving and restarting the radio...');
    await api('forwarder-config/patch', { input: changes(loadedConf, patch) });
    await loadConf();
    status('Configuration saved');
  });
  $('sessions-load').onclick = action(loadSessions);
  $('session-add').onsubmit = action(async (ev) => {
    await api('lora-session/add', { input: formInput(ev.target) });
    status('Session added');
    await loadSessions();
  });
  $('send').onsubmit = action(async (ev) => {
    await api('lora/send', { input: formInput(ev.target) });
    status('Packet queued');
  });
  $('password').onsubmit = action(async (ev) => {
    await api('password/update', { input: formInput(ev.target) });
    ev.target.reset();
    status('Password changed');
  });
  $('sshd-start').onclick = action(async () => { await api('sshd/start'); status('SSH started'); });
  $('sshd-stop').onclick = action(async () => { await api('sshd/stop'); status('SSH stopped'); });

  if (token) showApp(); else showLogin();
})();
)UI";

// The bad class is the one status() sets on an error, and num, hex and txt are the classes the
// feed gives its cells. The scroll box caps the live-packet table, so its 50 rows scroll inside
// it, and break-all lets a long payload wrap instead of widening the page.
const char* const kStyleCss = R"UI(body { font-family: sans-serif; margin: 0 auto; max-width: 60em; padding: 0 1em; }
header { display: flex; justify-content: space-between; align-items: center; }
section { border-top: 1px solid #ccc; padding: 0.5em 0 1em; }
label { display: inline-block; margin: 0.2em 1em 0.2em 0; }
textarea { width: 100%; font-family: monospace; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
td, th { border-bottom: 1px solid #eee; padding: 0.2em 0.4em; text-align: left; vertical-align: top; }
td.num { white-space: nowrap; }
td.hex { font-family: monospace; word-break: break-all; min-width: 10em; }
td.txt { overflow-wrap: anywhere; min-width: 12em; }
.scroll { max-height: 30em; overflow: auto; }
#status.bad { color: #b00; }
)UI";

}  // namespace

// The names carry no "/ui/" prefix, while the page asks for "/ui/style.css" and "/ui/app.js".
// Whatever serves this list must therefore serve each name under that prefix for the page to load
// its script and style.
const std::vector<UiFile>& uiFiles() {
  // This function-local static is built on the first call, with C++11 making its initialisation
  // run once even when calls race. Its texts are string literals with static storage duration, so
  // they outlive every caller.
  static const std::vector<UiFile> files = {
      {"index.html", "text/html", kIndexHtml},
      {"app.js", "application/javascript", kAppJs},
      {"style.css", "text/css", kStyleCss},
      {"robots.txt", "text/plain", "User-agent: *\nDisallow: /\n"},
  };
  // Every call returns the same constant list, in the order written above.
  return files;
}

}  // namespace velmarond
