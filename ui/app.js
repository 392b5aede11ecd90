// The web console: log-in, navigation between the views, and the live feed
// that the overview and the frame table share.
import * as api from './api.js';
import { $, say, unsay, checkFields } from './dom.js';
import { FrameStore } from './store.js';
import * as overview from './overview.js';
import * as frames from './frames.js';
import * as devices from './devices.js';
import * as downlink from './downlink.js';
import * as config from './config.js';
import * as admin from './admin.js';
import * as prefs from './prefs.js';

// The password a new gateway's account starts with.
const DEFAULT_PASSWORD = 'plumx';
// Pause before the feed connects again after it closed.
const FEED_RETRY_MS = 3000;
// A packet event is a few hundred bytes; anything far larger is not one.
const MAX_EVENT_BYTES = 65536;
// A login that the gateway refuses as busy (429, 503 with Retry-After) is
// tried again after the time it asks, for up to this long.
const BUSY_RETRY_MS = 60000;
// The gateway keeps no list of logins: logging out can only forget this
// tab's, and says so.
const LOGGED_OUT = 'Logged out. This tab keeps nothing of the login; the gateway itself accepts it until it restarts or the password is changed.';
const LOGGED_OUT_KEY = 'velmarond.loggedOut';

const VIEWS = { overview, frames, devices, downlink, config, admin };

const ctx = {
  store: new FrameStore(),
  feed: 'disconnected',
  feedListeners: new Set(),
  conf: null, // the configuration document as last read from the gateway
  confListeners: new Set(),
  sessions: [],
  sessionListeners: new Set(),
  async loadConf() {
    const { output } = await api.call('forwarder-config/get');
    ctx.conf = output;
    for (const fn of ctx.confListeners) fn(output);
    return output;
  },
  async loadSessions() {
    const { output } = await api.call('lora-session/list');
    ctx.sessions = Array.isArray(output && output.items) ? output.items : [];
    for (const fn of ctx.sessionListeners) fn(ctx.sessions);
    return ctx.sessions;
  },
  setDefaultPassword(inUse) {
    sessionStorage.setItem('defaultPassword', inUse ? '1' : '0');
    $('banner-default-pw').hidden = !inUse;
  },
  isDefaultPassword: (pw) => pw === DEFAULT_PASSWORD,
  // A password change ends every earlier login, this console's too: it logs
  // in again with the new password, or goes back to the log-in form.
  async loginAgain(password) {
    const username = sessionStorage.getItem('username');
    try {
      if (!username) throw new Error('no user name');
      const { output } = await api.call('login/password', { username, password });
      api.setToken(output.auth);
      sessionStorage.setItem('auth', output.auth);
      return true;
    } catch (e) {
      leave('The password was changed. Log in with the new one.', 'info');
      return false;
    }
  },
  // A view's state (its filters) goes into the address, so that a reload or
  // the next log-in returns to it.
  setQuery(view, query) {
    if (currentView !== view) return;
    history.replaceState(null, '', '#' + view + (query ? '?' + query : ''));
  },
};

// The frames this tab held before a reload, while its login still holds.
if (sessionStorage.getItem('auth')) ctx.restoredPaused = ctx.store.restore(sessionStorage);

let started = false;
let feed = null;
let feedRetry = null;
let feedWasUp = false;
let currentView = null;

function setFeed(state) {
  if (state === 'connected') ctx.store.feedUp();
  else ctx.store.feedDown();
  ctx.feed = state;
  const badge = $('feed-badge');
  badge.textContent = `feed: ${state}`;
  badge.className = 'badge ' + (state === 'connected' ? 'on' : 'off');
  if (state === 'connected') feedWasUp = true;
  // Only a feed that worked and then stopped is news; the first connection
  // takes a moment anyway.
  $('banner-feed').hidden = state === 'connected' || !feedWasUp || !api.getToken();
  for (const fn of ctx.feedListeners) fn(state);
}

function connectFeed() {
  if (feed || !api.getToken()) return;
  const url = location.origin.replace(/^http/, 'ws') + '/ws?auth=' + encodeURIComponent(api.getToken());
  const ws = new WebSocket(url);
  feed = ws;
  setFeed('connecting');
  ws.onopen = () => setFeed('connected');
  ws.onmessage = (msg) => {
    if (typeof msg.data !== 'string' || msg.data.length > MAX_EVENT_BYTES) return;
    let items;
    try {
      items = JSON.parse(msg.data).event.items;
    } catch (e) {
      return;
    }
    if (Array.isArray(items)) for (const report of items) ctx.store.add(report);
  };
  ws.onclose = () => {
    if (feed !== ws) return;
    feed = null;
    setFeed('reconnecting');
    clearTimeout(feedRetry);
    // A feed that closes may mean the gateway restarted: ask the API first,
    // which tells whether the token still opens a session.
    feedRetry = setTimeout(async () => {
      if (!api.getToken()) return;
      try {
        await api.call('lora-session/list');
      } catch (e) {
        if (!api.getToken()) return;
      }
      connectFeed();
    }, FEED_RETRY_MS);
  };
}

function closeFeed() {
  clearTimeout(feedRetry);
  feedWasUp = false;
  if (feed) {
    const ws = feed;
    feed = null;
    ws.close();
  }
  setFeed('disconnected');
}

function markNav(name) {
  for (const a of document.querySelectorAll('#nav a'))
    if (a.getAttribute('href') === '#' + name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
}

// "#frames?crc=bad" -> ['frames', 'crc=bad']
function hashRoute() {
  const [name, query = ''] = location.hash.slice(1).split('?');
  return [VIEWS[name] ? name : null, query];
}

const viewTitle = (name) => document.querySelector(`#nav a[href="#${name}"]`).textContent;

function showView(name, query) {
  if (currentView && currentView !== name && VIEWS[currentView].hide) VIEWS[currentView].hide();
  currentView = name;
  for (const v of Object.keys(VIEWS)) $('view-' + v).hidden = v !== name;
  $('view-login').hidden = true;
  markNav(name);
  document.title = `${viewTitle(name)} - velmarond gateway`;
  VIEWS[name].show(ctx, query);
}

function route() {
  if (!api.getToken()) return;
  const [name, query] = hashRoute();
  if (name) {
    showView(name, query);
    return;
  }
  history.replaceState(null, '', '#overview');
  showView('overview', '');
}

// After logging in, the view's heading takes the focus, so that keyboard
// and screen reader users start at the top of what opened.
function focusView() {
  const head = currentView && document.querySelector(`#view-${currentView} h1`);
  if (!head) return;
  head.setAttribute('tabindex', '-1');
  head.focus();
}

function enter() {
  $('nav').hidden = false;
  $('top-right').hidden = false;
  $('banner-default-pw').hidden = sessionStorage.getItem('defaultPassword') !== '1';
  if (!started) {
    started = true;
    for (const v of Object.values(VIEWS)) v.init(ctx);
  }
  connectFeed();
  ctx.loadConf().catch(() => {});
  ctx.loadSessions().catch(() => {});
  // The view in the address (a reload, or the log-in after a restart)
  // opens again; a bare address opens the overview.
  route();
}

// Back to the log-in form; the address keeps the view and its filters, so
// logging in again returns there.
function leave(text, kind) {
  api.setToken(null);
  sessionStorage.removeItem('auth');
  sessionStorage.removeItem('defaultPassword');
  closeFeed();
  if (currentView && VIEWS[currentView].hide) VIEWS[currentView].hide();
  currentView = null;
  $('nav').hidden = true;
  $('top-right').hidden = true;
  $('banner-default-pw').hidden = true;
  $('banner-feed').hidden = true;
  markNav(null);
  for (const v of Object.keys(VIEWS)) $('view-' + v).hidden = true;
  for (const d of document.querySelectorAll('dialog[open]')) d.close();
  $('view-login').hidden = false;
  document.title = 'Log in - velmarond gateway';
  say($('login-msg'), text, kind);
  $('login-username').focus();
}

api.whenSessionLost((text) => {
  const [name] = hashRoute();
  leave(`${text} Log in again to return to ${name ? viewTitle(name) : 'the console'}.`, 'error');
});

// Waits ms, or less when stop aborts.
const pause = (ms, stop) => new Promise((resolve, reject) => {
  const t = setTimeout(resolve, ms);
  stop.addEventListener('abort', () => {
    clearTimeout(t);
    reject(stop.reason);
  }, { once: true });
});

// One login, tried again while the gateway says it is busy with others.
async function logInPatiently(input, stop) {
  const until = Date.now() + BUSY_RETRY_MS;
  for (;;) {
    try {
      return await api.call('login/password', input, { signal: stop });
    } catch (e) {
      const busy = (e.status === 429 || e.status === 503) && e.retryAfterS !== null;
      const waitS = Math.max(1, e.retryAfterS);
      if (!busy || Date.now() + waitS * 1000 > until) throw e;
      $('login-stop').hidden = false;
      say($('login-msg'), `The gateway is busy with other logins: trying again in ${waitS} s…`, 'info');
      await pause(waitS * 1000, stop);
      say($('login-msg'), 'Trying again…', 'info');
    }
  }
}

let loginUnderWay = null; // the AbortController of the login under way

$('login-stop').addEventListener('click', () => {
  if (loginUnderWay) loginUnderWay.abort();
});

$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  if (loginUnderWay) return;
  const user = $('login-username');
  const pw = $('login-password');
  if (!checkFields([[user, (v) => (v.trim() ? '' : 'Enter the user name')]])) return;
  unsay($('login-msg'));
  // Repeated log-ins are held back by the gateway for a while: the button
  // says that the answer is awaited.
  const button = ev.target.querySelector('button[type=submit]');
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = 'Logging in…';
  const stop = new AbortController();
  loginUnderWay = stop;
  try {
    const { output } = await logInPatiently({ username: user.value.trim(), password: pw.value }, stop.signal);
    api.setToken(output.auth);
    sessionStorage.setItem('auth', output.auth);
    sessionStorage.setItem('username', user.value.trim());
    ctx.setDefaultPassword(ctx.isDefaultPassword(pw.value));
    $('pw-username').value = user.value.trim();
    ev.target.reset();
    unsay($('login-msg'));
    enter();
    focusView();
  } catch (e) {
    if (stop.signal.aborted) say($('login-msg'), 'Stopped trying: you are not logged in.', 'info');
    else say($('login-msg'), e.code === 23009 || e.code === 24004 ? 'Wrong user name or password' : e.message, 'error');
  } finally {
    loginUnderWay = null;
    $('login-stop').hidden = true;
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.textContent = 'Log in';
  }
});

// Logging out forgets everything of the login in this tab (token, user
// name, the frames held, what the views read) by loading the page anew.
$('logout').addEventListener('click', () => {
  api.setToken(null);
  closeFeed();
  sessionStorage.clear();
  sessionStorage.setItem(LOGGED_OUT_KEY, '1');
  location.reload();
});
// A reload keeps the frames of the table in this tab.
window.addEventListener('pagehide', () => {
  if (api.getToken() && started) frames.keep(sessionStorage);
});
prefs.init();
window.addEventListener('hashchange', route);

const saved = sessionStorage.getItem('auth');
const loggedOut = sessionStorage.getItem(LOGGED_OUT_KEY) === '1';
sessionStorage.removeItem(LOGGED_OUT_KEY);
if (saved) {
  api.setToken(saved);
  $('pw-username').value = sessionStorage.getItem('username') || '';
  enter();
} else {
  leave(loggedOut ? LOGGED_OUT : '', 'info');
}
