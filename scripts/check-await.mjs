#!/usr/bin/env node
// Keeps the event loop's rule (src/async/event_loop.hpp): a coroutine makes
// each future it awaits in a statement of its own and awaits it by name,
// because g++ 12 mishandles the temporaries that live across a suspension
// inside a co_await expression. Lists every co_await whose operand calls
// something or makes a temporary (a call, a functional cast, a braced
// temporary, a lambda) and fails when there is one:
//   node scripts/check-await.mjs [FILE_OR_DIR...]   (default: src)
// Comments, string and character literals are skipped; an expression may run
// over several lines. `co_await name;`, `co_await *name`, `co_await a.b->c`
// and `co_await name[i]` are allowed.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const kSourceSuffixes = ['.cpp', '.hpp', '.h', '.cc', '.cxx', '.ipp'];

function sourceFiles(path) {
  if (statSync(path).isFile()) return [path];
  return readdirSync(path, { withFileTypes: true })
    .sort((a, b) => a.name.localeCompare(b.name))
    .flatMap((e) => {
      const p = join(path, e.name);
      if (e.isDirectory()) return sourceFiles(p);
      return kSourceSuffixes.some((s) => e.name.endsWith(s)) ? [p] : [];
    });
}

// Whether the quote at i is a digit separator (1'000, 0xff'ff).
function inNumber(text, i) {
  let j = i;
  while (j > 0 && /[A-Za-z0-9_']/.test(text[j - 1])) j--;
  return j < i && /[0-9]/.test(text[j]);
}

// The text with comments and literals blanked out (newlines kept, so that
// offsets still give the right line).
function blankNonCode(text) {
  let out = '';
  let i = 0;
  const blank = (s) => s.replace(/[^\n]/g, ' ');
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      const end = text.indexOf('\n', i);
      const stop = end < 0 ? text.length : end;
      out += blank(text.slice(i, stop));
      i = stop;
    } else if (c === '/' && next === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      out += blank(text.slice(i, stop));
      i = stop;
    } else if (c === 'R' && next === '"' && !/[A-Za-z0-9_]/.test(text[i - 1] ?? '')) {
      // Raw string: R"delim( ... )delim"
      const open = text.indexOf('(', i + 2);
      const delim = text.slice(i + 2, open);
      const end = text.indexOf(')' + delim + '"', open);
      const stop = end < 0 ? text.length : end + delim.length + 2;
      out += '""' + blank(text.slice(i + 2, stop));
      i = stop;
    } else if (c === '"' || (c === "'" && !inNumber(text, i))) {
      // A string or character literal.
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      out += c + blank(text.slice(i + 1, j)) + (j < text.length ? c : '');
      i = j + 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

const kTokenPattern =
  /\s+|[A-Za-z_][A-Za-z0-9_]*|\d[\w.']*|::|->\*?|\.\*|\+\+|--|<<=?|>>=?|[<>=!]=|&&|\|\||"[^"\n]*"|'[^'\n]*'|./gy;

function tokenize(code) {
  const tokens = [];
  kTokenPattern.lastIndex = 0;
  let m;
  while ((m = kTokenPattern.exec(code)) !== null) {
    if (!/^\s/.test(m[0])) tokens.push({ text: m[0], at: m.index });
    if (kTokenPattern.lastIndex >= code.length) break;
  }
  return tokens;
}

const isName = (t) => t !== undefined && /^[A-Za-z_]/.test(t.text);
const kPrefixOperators = new Set(['*', '&', '!', '~', '-', '+', '++', '--']);
const kClosers = { '(': ')', '[': ']', '{': '}', '<': '>' };

// The index just past the bracket that closes the one at i, or -1.
function closing(tokens, i) {
  const open = tokens[i].text;
  const close = kClosers[open];
  let depth = 0;
  for (let j = i; j < tokens.length; j++) {
    const t = tokens[j].text;
    if (t === open) depth++;
    else if (t === close) {
      depth--;
      if (depth === 0) return j + 1;
    } else if (open === '<' && (t === ';' || t === '{' || t === '}')) return -1;
  }
  return -1;
}

// Why the operand of the co_await at tokens[i] breaks the rule, or null.
function offence(tokens, i) {
  let j = i + 1;
  while (tokens[j] && kPrefixOperators.has(tokens[j].text)) j++;
  const first = tokens[j];
  if (first === undefined) return null;
  if (first.text === '[') return 'a lambda';
  if (first.text === '(') {
    // A parenthesised operand: anything but a plain name inside may make a
    // temporary.
    const end = closing(tokens, j);
    const inside = tokens.slice(j + 1, end - 1);
    if (end < 0) return 'an unbalanced operand';
    if (inside.some((t) => ['(', '{', '?', '['].includes(t.text))) return 'a parenthesised expression';
    j = end;
  } else if (first.text === '{') {
    return 'a braced temporary';
  } else if (isName(first)) {
    j++;
    // Qualified names and template arguments: ns::name<T>
    for (;;) {
      if (tokens[j]?.text === '::' && isName(tokens[j + 1])) {
        j += 2;
      } else if (tokens[j]?.text === '<') {
        const end = closing(tokens, j);
        if (end < 0 || !['(', '{', '::'].includes(tokens[end]?.text)) break;
        j = end;
      } else {
        break;
      }
    }
  } else {
    return null;
  }
  // Postfix: member access and subscripts are allowed, a call or a braced
  // temporary is not.
  for (;;) {
    const t = tokens[j]?.text;
    if (t === '(') return 'a call';
    if (t === '{') return 'a braced temporary';
    if (t === '.' || t === '->') {
      j++;
      if (tokens[j]?.text === 'template') j++;
      if (!isName(tokens[j])) return null;
      j++;
      if (tokens[j]?.text === '<') {
        const end = closing(tokens, j);
        if (end > 0 && tokens[end]?.text === '(') return 'a call';
      }
    } else if (t === '[') {
      const end = closing(tokens, j);
      if (end < 0) return 'an unbalanced operand';
      j = end;
    } else {
      return null;
    }
  }
}

// Each offence in a file's text: its line and why.
export function findOffences(text) {
  const tokens = tokenize(blankNonCode(text));
  const found = [];
  tokens.forEach((t, i) => {
    if (t.text !== 'co_await' || tokens[i - 1]?.text === 'operator') return;
    const why = offence(tokens, i);
    if (why !== null) found.push({ line: text.slice(0, t.at).split('\n').length, why });
  });
  return found;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const roots = process.argv.length > 2 ? process.argv.slice(2) : ['src'];
  const found = [];
  for (const file of roots.flatMap(sourceFiles)) {
    const text = readFileSync(file, 'utf8');
    const lines = text.split('\n');
    for (const { line, why } of findOffences(text))
      found.push(`${relative(process.cwd(), file)}:${line}: co_await of ${why}: ${lines[line - 1].trim()}`);
  }
  for (const f of found) console.error(f);
  if (found.length > 0) {
    console.error(
      `${found.length} co_await of a temporary: make the future in a statement of its own and await it by name ` +
        '(see src/async/event_loop.hpp)',
    );
    process.exit(1);
  }
}
