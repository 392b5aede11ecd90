// The gateway's JSON API: one POST per call to /rpc/v1 with the route path,
// the token and the route's input.

// How long a call may take. Saving the configuration waits for the radio to
// restart, which takes longer than anything else.
const CALL_TIMEOUT_MS = 20000;
const SLOW_CALL_TIMEOUT_MS = 60000;
// The gateway refuses request bodies above 4096 bytes.
export const MAX_BODY_BYTES = 4096;

export class ApiError extends Error {
  constructor(status, code, message, serverMessage = '', retryAfterS = null) {
    super(message);
    this.status = status;
    this.code = code;
    this.serverMessage = serverMessage;
    // Seconds after which the gateway asks to be tried again (Retry-After).
    this.retryAfterS = retryAfterS;
  }
}

// A Retry-After in seconds (the gateway sends whole seconds), or null.
function retryAfterOf(res) {
  const v = res.headers.get('Retry-After');
  return v !== null && /^\d{1,6}$/.test(v.trim()) ? Number(v) : null;
}

// Codes by which the gateway says that the token no longer opens a session.
const TOKEN_REFUSED = new Set([21031, 23010, 27002, 28002]);
export const GATEWAY_RESTARTED = 'The gateway has restarted, and a restart ends every login.';
export const PASSWORD_CHANGED = 'The password was changed, and a change ends every earlier login.';
export const SESSION_ENDED = 'Your login has ended.';

let token = null;
let onSessionLost = () => {};

export function setToken(t) { token = t; }
export function getToken() { return token; }
// fn(text) is called when the gateway no longer accepts the token.
export function whenSessionLost(fn) { onSessionLost = fn; }

export function bodyText(path, input) {
  const body = { path };
  if (token && path !== 'login/password') body.auth = token;
  if (input !== undefined) {
    if (path === 'login/password') Object.assign(body, input);
    else body.input = input;
  }
  return JSON.stringify(body);
}

export async function call(path, input, { slow = false, signal } = {}) {
  const text = bodyText(path, input);
  if (new TextEncoder().encode(text).length > MAX_BODY_BYTES)
    throw new ApiError(0, 0, `This request is larger than the gateway accepts (${MAX_BODY_BYTES} bytes)`);
  let res;
  try {
    res = await fetch('/rpc/v1', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: text,
      signal: signal ? AbortSignal.any([signal, AbortSignal.timeout(slow ? SLOW_CALL_TIMEOUT_MS : CALL_TIMEOUT_MS)])
        : AbortSignal.timeout(slow ? SLOW_CALL_TIMEOUT_MS : CALL_TIMEOUT_MS),
    });
  } catch (e) {
    if (signal && signal.aborted) throw signal.reason;
    const what = e.name === 'TimeoutError' ? 'did not answer in time' : 'cannot be reached';
    throw new ApiError(0, 0, `The gateway ${what}`);
  }
  const replyText = await res.text();
  let reply;
  try {
    reply = JSON.parse(replyText);
  } catch (e) {
    throw new ApiError(res.status, 0, `HTTP ${res.status}${replyText ? ': ' + replyText.slice(0, 200) : ''}`);
  }
  if (reply && reply.error) {
    const { code, message } = reply.error;
    if (path !== 'login/password' && (res.status === 400 || res.status === 403) && TOKEN_REFUSED.has(code)) {
      const text = code === 23010 ? GATEWAY_RESTARTED : code === 27002 ? PASSWORD_CHANGED : SESSION_ENDED;
      onSessionLost(text);
      throw new ApiError(res.status, code, text);
    }
    throw new ApiError(res.status, code, `${message} (${code})`, String(message || ''), retryAfterOf(res));
  }
  if (!res.ok) throw new ApiError(res.status, 0, `HTTP ${res.status}`);
  return { output: reply.output, reply };
}

export async function health() {
  const res = await fetch('/health', { signal: AbortSignal.timeout(CALL_TIMEOUT_MS) });
  return res.json();
}
