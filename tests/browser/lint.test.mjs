// The page scripts pass ESLint (with the rules that keep data out of markup)
// and TypeScript's checker; the rules themselves catch what they are for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'src', 'web');
const eslint = new ESLint({ cwd: web, overrideConfigFile: join(here, 'eslint.config.mjs') });

function format(results) {
  return results
    .flatMap((r) => r.messages.map((m) => `${r.filePath}:${m.line}:${m.column} ${m.ruleId}: ${m.message}`))
    .join('\n');
}

test('page scripts pass ESLint', async () => {
  const results = await eslint.lintFiles(['static/*.js']);
  assert.ok(results.length >= 1, 'no script was linted');
  assert.equal(format(results), '');
});

test('ESLint refuses markup from strings and code from strings', async () => {
  const cases = [
    "document.body.innerHTML = 'x';",
    "document.body['outerHTML'] = 'x';",
    "const x = document.body.innerHTML;",
    "document.body.insertAdjacentHTML('beforeend', 'x');",
    "document.write('x');",
    "document.writeln('x');",
    "eval('1');",
    "window.eval('1');",
    "new Function('return 1');",
    "Function('return 1')();",
    "setTimeout('alert(1)', 1);",
    "document.createRange().createContextualFragment('x');",
    "new DOMParser();",
    "document.body.setAttribute('onclick', 'x');",
    "document.body.setAttribute('style', 'color: red');",
  ];
  for (const code of cases) {
    const [result] = await eslint.lintText(`'use strict';\n${code}\n`, { filePath: join(web, 'static', 'case.js') });
    assert.ok(result.messages.some((m) => m.severity === 2), `not refused: ${code}`);
  }
  const [ok] = await eslint.lintText("'use strict';\ndocument.body.textContent = 'x';\n", {
    filePath: join(web, 'static', 'case.js'),
  });
  assert.equal(format([ok]), '');
});

test('page scripts pass the TypeScript checker', () => {
  const tsc = join(here, 'node_modules', '.bin', 'tsc');
  try {
    execFileSync(tsc, ['-p', join(here, 'tsconfig.json')], { encoding: 'utf8', stdio: 'pipe' });
  } catch (e) {
    assert.fail(`tsc:\n${e.stdout}${e.stderr}`);
  }
});
