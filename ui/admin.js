// Administration: the password of the console's account and the board's
// ssh service.
import * as api from './api.js';
import { $, say, unsay, checkFields } from './dom.js';

// Shorter passwords are refused by the form (the gateway itself takes any).
export const MIN_PASSWORD_LENGTH = 8;

let ctx;

async function changePassword(ev) {
  ev.preventDefault();
  const form = ev.target;
  const msg = $('password-msg');
  unsay(msg);
  const ok = checkFields([
    [form.currentPassword, () => ''],
    [form.newPassword, (v) => {
      if (v.length < MIN_PASSWORD_LENGTH) return `At least ${MIN_PASSWORD_LENGTH} characters`;
      if (ctx.isDefaultPassword(v)) return 'Choose a password other than the default one';
      if (v === form.currentPassword.value) return 'The new password is the current one';
      return '';
    }],
    [form.confirm, (v) => (v === form.newPassword.value ? '' : 'The two new passwords differ')],
  ]);
  if (!ok) return;
  try {
    const newPassword = form.newPassword.value;
    await api.call('password/update', { currentPassword: form.currentPassword.value, newPassword });
    form.currentPassword.value = form.newPassword.value = form.confirm.value = '';
    ctx.setDefaultPassword(false);
    if (await ctx.loginAgain(newPassword)) say(msg, 'Password changed. Use the new one at the next log-in.', 'ok');
  } catch (e) {
    say(msg, e.code === 24004 ? 'The current password is wrong.' : `The password was not changed: ${e.message}`, 'error');
    if (e.code === 24004) form.currentPassword.focus();
  }
}

async function ssh(start) {
  const msg = $('ssh-msg');
  say(msg, start ? 'Starting SSH...' : 'Stopping SSH...', 'info');
  try {
    await api.call(start ? 'sshd/start' : 'sshd/stop');
    say(msg, start ? 'SSH started and enabled.' : 'SSH stopped and disabled.', 'ok');
  } catch (e) {
    say(msg, `The gateway could not ${start ? 'start' : 'stop'} SSH: ${e.message}`, 'error');
  }
}

export function init(c) {
  ctx = c;
  $('password-form').addEventListener('submit', changePassword);
  $('password-form').addEventListener('input', () => unsay($('password-msg')));
  $('ssh-start').addEventListener('click', () => ssh(true));
  $('ssh-stop').addEventListener('click', () => ssh(false));
}

export function show() {}
