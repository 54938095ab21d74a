// Lint rules for the page scripts (src/web/static/*.js): plain modern browser
// JavaScript in classic scripts, where data never becomes markup and nothing
// the content policy forbids is built. Run with src/web as the base path.
import js from '@eslint/js';
import globals from 'globals';

const markup = 'data enters the page only as text: use UV.el, textContent or text nodes';
const forbidden = [
  { selector: 'MemberExpression[property.name=/^(innerHTML|outerHTML)$/]', message: markup },
  { selector: 'MemberExpression[computed=true][property.value=/^(innerHTML|outerHTML)$/]', message: markup },
  {
    selector: 'CallExpression[callee.property.name=/^(insertAdjacentHTML|createContextualFragment|setHTMLUnsafe|parseHTMLUnsafe)$/]',
    message: markup,
  },
  { selector: "CallExpression[callee.object.name='document'][callee.property.name=/^(write|writeln)$/]", message: markup },
  { selector: "NewExpression[callee.name='DOMParser']", message: markup },
  { selector: "NewExpression[callee.name='Function'], CallExpression[callee.name='Function']", message: 'no code from strings' },
  {
    selector: "CallExpression[callee.property.name=/^(setAttribute|setAttributeNS)$/][arguments.0.value=/^(on|style$)/i]",
    message: 'the content policy forbids inline handlers and style attributes',
  },
];

export default [
  js.configs.recommended,
  {
    files: ['static/**/*.js'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'script',
      globals: { ...globals.browser, UV: 'readonly' },
    },
    rules: {
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      'no-script-url': 'error',
      'no-restricted-syntax': ['error', ...forbidden],
      strict: ['error', 'global'],
      eqeqeq: ['error', 'always'],
      'no-var': 'error',
      'prefer-const': 'error',
      'no-unused-vars': ['error', { varsIgnorePattern: '^UV$' }],
    },
  },
  // common.js defines UV.
  { files: ['static/common.js'], languageOptions: { globals: { UV: 'off' } } },
];
