// The await rule's checker: what it must report and what it must let pass.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { findOffences } from './check-await.mjs';

const offending = [
  ['a call', 'co_await sleepAsync(1);'],
  ['a call', 'Json j = co_await proxy->ask("main", "conf");'],
  ['a call', 'co_return co_await f(\n    x, y);'],
  ['a call', 'co_await\n  sleepAsync(2);'],
  ['a call', 'co_await ns::make<int>(3);'],
  ['a call', 'co_await obj.template get<int>();'],
  ['a call', 'co_await std::move(f);'],
  ['a call', 'co_await a /* note */ . b ->run();'],
  ['a call', 'co_await x[i]();'],
  ['a call', 'co_await *make();'],
  ['a call', 'while (!ready()) co_await sleepAsync(5);'],
  ['a call', 'socket.emplace(co_await acceptor.async_accept(useFuture));'],
  ['a braced temporary', 'co_await Future<void>{};'],
  ['a lambda', 'co_await [&]() -> Future<void> { co_return; }();'],
  ['a parenthesised expression', 'co_await (ready ? f() : g());'],
];

const allowed = [
  'co_await name;',
  'co_return co_await reply;',
  'Json doc = co_await reading;',
  'co_await *pending;',
  'co_await self->reading;',
  'co_await a.b->c;',
  'co_await futures[i];',
  'co_await (pending);',
  'if (x) co_await y; else co_await z;',
  'struct A { Awaiter operator co_await() const; };',
  'Awaiter operator co_await() { return Awaiter{*this}; }',
  '// co_await sleepAsync(1); in a comment',
  '/* co_await f(\n) */',
  'const char* s = "co_await f()";',
  'const char* r = R"x(co_await g() ")x";',
  "char c = '\"'; co_await name;",
  "int n = 1'000; co_await name;",
];

test('reports a co_await of a temporary, on the line of the co_await', () => {
  for (const [why, code] of offending) {
    const text = `Future<void> f() {\n  ${code}\n}\n`;
    assert.deepEqual(findOffences(text), [{ line: 2, why }], code);
  }
});

test('lets a co_await of a named future pass', () => {
  for (const code of allowed) assert.deepEqual(findOffences(`Future<void> f() {\n  ${code}\n}\n`), [], code);
});
