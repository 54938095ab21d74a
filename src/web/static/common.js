// Helpers shared by both pages: the one global object UV. Each page's own
// script runs after this one (both deferred) and takes its helpers from here.
//
// The rule of both pages: nothing from data ever becomes markup. Text enters
// the page only as text nodes or through textContent; no HTML is built from
// strings and no links are made from data.
'use strict';

/**
 * @typedef {{status: number, code: string, data?: Record<string, unknown>, date?: number}} ApiError
 * @typedef {{action?: string, onAction?: () => void, onEnd?: (why: string) => void,
 *   ms?: number, err?: boolean, keep?: boolean}} ToastOptions
 * @typedef {Node | string | number | boolean | null | undefined | Kid[]} Kid
 */

const UV = (() => {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const hasOwn = (/** @type {object} */ o, /** @type {string} */ k) =>
    Object.prototype.hasOwnProperty.call(o, k);

  // The text table written by the server into <script type="application/json" id="i18n">.
  /** @type {Record<string, string>} */
  const table = (() => {
    const node = document.getElementById('i18n');
    try {
      const parsed = JSON.parse((node && node.textContent) || '{}');
      return parsed && typeof parsed === 'object' ? parsed : {};
    } catch {
      return {};
    }
  })();

  const lang = document.documentElement.lang || 'en';

  // "?v=…" of the URL this script was loaded from, for the sprite's URL.
  const suffix = (() => {
    const self = document.currentScript;
    if (!(self instanceof HTMLScriptElement) || !self.src) return '';
    try {
      return new URL(self.src).search;
    } catch {
      return '';
    }
  })();

  /**
   * The text of key in the page language (the key itself when the table lacks
   * it), with each {name} placeholder whose name is a member of vars replaced
   * by that member's value; other placeholders stay.
   * @param {string} key
   * @param {Record<string, unknown>} [vars]
   * @returns {string}
   */
  function t(key, vars) {
    const text = hasOwn(table, key) ? String(table[key]) : key;
    if (!vars) return text;
    return text.replace(/\{(\w+)\}/g, (whole, name) => (hasOwn(vars, name) ? String(vars[name]) : whole));
  }

  /**
   * Appends children: nodes as they are, lists flattened, null and undefined
   * skipped, anything else as a text node.
   * @param {Node} parent
   * @param {Kid[]} kids
   */
  function append(parent, kids) {
    for (const kid of kids) {
      if (kid === null || kid === undefined) continue;
      if (Array.isArray(kid)) append(parent, kid);
      else if (kid instanceof Node) parent.appendChild(kid);
      else parent.appendChild(document.createTextNode(String(kid)));
    }
  }

  /**
   * Makes an element. An attribute whose value is null, undefined or false is
   * left out; true gives an empty attribute; any other value is set as text.
   * @param {string} tag
   * @param {Record<string, unknown> | null} [attrs]
   * @param {...Kid} kids
   * @returns {HTMLElement}
   */
  function el(tag, attrs, ...kids) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [name, value] of Object.entries(attrs)) {
        if (value === null || value === undefined || value === false) continue;
        node.setAttribute(name, value === true ? '' : String(value));
      }
    }
    append(node, kids);
    return node;
  }

  /**
   * @param {string} id
   * @returns {HTMLElement | null}
   */
  function $(id) {
    return document.getElementById(id);
  }

  /**
   * A byte count as text: 1023 B, 1.5 KB, 150 KB (units from the table).
   * @param {number} n
   * @returns {string}
   */
  function bytes(n) {
    const units = t('units').split(',');
    let value = Number(n);
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit++;
    }
    const number = unit === 0 || value >= 100 ? String(Math.round(value)) : value.toFixed(1);
    return number + ' ' + units[unit];
  }

  /**
   * Unix seconds as a medium date in the page language, without the time.
   * @param {number} unix
   * @returns {string}
   */
  function date(unix) {
    return new Intl.DateTimeFormat(lang, { dateStyle: 'medium' }).format(new Date(unix * 1000));
  }

  // Holds a number to its unit, and a time to its date and zone, on one line.
  const NBSP = '\u00a0';

  /**
   * A gap between two clocks as a person says it: seconds under an hour,
   * then minutes, then hours; the larger unit first, a zero smaller one left
   * out; the unit words are the table's d_days, d_hours, d_minutes and
   * d_seconds.
   * @param {number} seconds
   * @returns {string}
   */
  function gapText(seconds) {
    const [dayUnit, hourUnit, minuteUnit, secondUnit] = ['d_days', 'd_hours', 'd_minutes', 'd_seconds'].map((k) => t(k));
    const two = (/** @type {number} */ big, /** @type {string} */ bigUnit, /** @type {number} */ small, /** @type {string} */ smallUnit) =>
      big + NBSP + bigUnit + (small ? ' ' + small + NBSP + smallUnit : '');
    const s = Math.abs(Math.trunc(seconds));
    if (s < 60) return two(s, secondUnit, 0, '');
    if (s < 3600) return two(Math.floor(s / 60), minuteUnit, s % 60, secondUnit);
    const minutes = Math.floor((s + 30) / 60);
    if (minutes < 24 * 60) return two(Math.floor(minutes / 60), hourUnit, minutes % 60, minuteUnit);
    const hours = Math.floor((s + 1800) / 3600);
    return two(Math.floor(hours / 24), dayUnit, hours % 24, hourUnit);
  }

  /**
   * The placeholders of the text of a refused request time, from two clocks
   * read at one moment (Unix seconds): {gap} between them, {here} this
   * computer's time in its own zone ("14:03:10 UTC+3") and {server} the
   * server's in UTC, each with its date when the two fall on different days.
   * @param {number} here
   * @param {number} server
   * @returns {{gap: string, here: string, server: string}}
   */
  function clockGap(here, server) {
    const pad = (/** @type {number} */ n, width = 2) => String(n).padStart(width, '0');
    const hereAt = new Date(here * 1000);
    const serverAt = new Date(server * 1000);
    const local = {
      date: pad(hereAt.getFullYear(), 4) + '-' + pad(hereAt.getMonth() + 1) + '-' + pad(hereAt.getDate()),
      time: pad(hereAt.getHours()) + ':' + pad(hereAt.getMinutes()) + ':' + pad(hereAt.getSeconds()),
    };
    const utc = {
      date: pad(serverAt.getUTCFullYear(), 4) + '-' + pad(serverAt.getUTCMonth() + 1) + '-' + pad(serverAt.getUTCDate()),
      time: pad(serverAt.getUTCHours()) + ':' + pad(serverAt.getUTCMinutes()) + ':' + pad(serverAt.getUTCSeconds()),
    };
    // Its hyphens do not break (U+2011), so a date never splits over two lines.
    const shown = (/** @type {{date: string, time: string}} */ at) =>
      (local.date !== utc.date ? at.date.replaceAll('-', '\u2011') + NBSP : '') + at.time;
    const offset = -hereAt.getTimezoneOffset();
    const zone =
      offset === 0
        ? 'UTC'
        : 'UTC' + (offset < 0 ? '-' : '+') + Math.floor(Math.abs(offset) / 60) + (Math.abs(offset) % 60 ? ':' + pad(Math.abs(offset) % 60) : '');
    return { gap: gapText(here - server), here: shown(local) + NBSP + zone, server: shown(utc) + NBSP + 'UTC' };
  }

  // An HTTP date in the fixed form every server sends: "Sun, 06 Nov 1994 08:49:37 GMT".
  const HTTP_DATE = /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$/;

  /**
   * One JSON call to the page's own server. Resolves with the answer (2xx);
   * rejects with {status: 0, code: "network"} when no answer came, else with
   * {status, code, data, date}: code is the answer's "error" member or
   * "internal", data the answer's JSON object ({} when there is none), date
   * the answer's Date header in Unix seconds (left out when it has none in
   * HTTP's fixed form).
   * @param {string} method
   * @param {string} path
   * @param {unknown} [body]
   * @param {Record<string, string>} [headers]
   * @returns {Promise<Response>}
   */
  async function api(method, path, body, headers) {
    /** @type {RequestInit} */
    const init = { method, credentials: 'same-origin', cache: 'no-store' };
    /** @type {Record<string, string>} */
    let sent = {};
    if (headers) {
      sent = { ...headers };
    } else if (method !== 'GET' && method !== 'HEAD') {
      sent = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body === undefined ? {} : body);
    }
    if (path.startsWith('/api/')) Object.assign(sent, pageKeyHeader());
    init.headers = sent;
    /** @type {Response} */
    let answer;
    try {
      answer = await fetch(path, init);
    } catch {
      throw /** @type {ApiError} */ ({ status: 0, code: 'network' });
    }
    if (answer.ok) {
      const key = answer.headers.get(PAGE_KEY_HEADER);
      if (key) keepPageKey(key);
      return answer;
    }
    /** @type {Record<string, unknown>} */
    let data = {};
    try {
      const parsed = await answer.json();
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) data = parsed;
    } catch {
      data = {};
    }
    const code = typeof data.error === 'string' && data.error !== '' ? data.error : 'internal';
    /** @type {ApiError} */
    const error = { status: answer.status, code, data };
    const dated = answer.headers.get('Date') ?? '';
    if (HTTP_DATE.test(dated) && Number.isFinite(Date.parse(dated))) error.date = Math.floor(Date.parse(dated) / 1000);
    throw error;
  }

  // Buttons that show "Copied" now: their own content and the timer.
  /** @type {WeakMap<HTMLElement, {kids: Node[], timer: number}>} */
  const copied = new WeakMap();

  /**
   * Puts text on the clipboard and shows t("copied") on the button for
   * 1500 ms; if the clipboard refuses, nothing is shown.
   * @param {string} text
   * @param {HTMLElement} [button]
   * @returns {Promise<void>}
   */
  async function copy(text, button) {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    if (!button) return;
    const shown = copied.get(button);
    const kids = shown ? shown.kids : Array.from(button.childNodes);
    if (shown) clearTimeout(shown.timer);
    button.replaceChildren(document.createTextNode(t('copied')));
    const timer = window.setTimeout(() => {
      copied.delete(button);
      button.replaceChildren(...kids);
    }, 1500);
    copied.set(button, { kids, timer });
  }

  /**
   * An inline SVG of sprite symbol "i-" + name, hidden from screen readers.
   * @param {string} name
   * @param {string} [cls]
   * @returns {SVGSVGElement}
   */
  function icon(name, cls) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', cls ? 'ic ' + cls : 'ic');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '/static/icons.svg' + suffix + '#i-' + name);
    svg.appendChild(use);
    return svg;
  }

  // Local storage with JSON values; the pages work without it (private
  // mode, full disk, storage switched off).
  const store = Object.freeze({
    /**
     * @param {string} key
     * @param {unknown} [fallback]
     * @returns {any}
     */
    get(key, fallback) {
      try {
        const text = window.localStorage.getItem(key);
        return text === null ? fallback : JSON.parse(text);
      } catch {
        return fallback;
      }
    },
    /**
     * @param {string} key
     * @param {unknown} value
     */
    set(key, value) {
      try {
        window.localStorage.setItem(key, JSON.stringify(value));
      } catch {
        // storage unavailable: nothing is kept
      }
    },
  });

  // The local mail page's key: its sign-in answer carries it in this header,
  // and every /api/ call sends it back. It is kept in this origin's storage,
  // which a page served from another port of the same host cannot read
  // (unlike the session cookie, which browsers share between ports), so a
  // reload and a second tab of this page go on working. The admin page is
  // never given one and sends none.
  const PAGE_KEY_HEADER = 'Ulvane-Page-Key';
  const PAGE_KEY_STORE = 'ulvane.page-key';
  // Also held here, for a browser that keeps no storage.
  let pageKey = '';

  /** @param {string} key */
  function keepPageKey(key) {
    pageKey = key;
    store.set(PAGE_KEY_STORE, key);
  }

  /**
   * The page key's header, to send with a call made without api(); empty
   * when this page has no key.
   * @returns {Record<string, string>}
   */
  function pageKeyHeader() {
    const kept = store.get(PAGE_KEY_STORE, '');
    const key = typeof kept === 'string' && kept !== '' ? kept : pageKey;
    return key ? { [PAGE_KEY_HEADER]: key } : {};
  }

  // The toast host holds at most one passing notice. It is a manual popover
  // so that it can stand in the top layer above a modal dialog, where a
  // toast would otherwise be covered and inert.
  const host = el('div', { class: 'toast-host', role: 'status', popover: 'manual' });
  const mount = () => {
    document.body.appendChild(host);
    host.showPopover();
  };
  if (document.body) mount();
  else document.addEventListener('DOMContentLoaded', mount);

  // Puts the host above every modal dialog open now.
  function raise() {
    if (!host.isConnected || !document.querySelector('dialog:modal')) return;
    host.hidePopover();
    host.showPopover();
  }

  /**
   * @typedef {{node: HTMLElement, options: ToastOptions, timer: number,
   *   hover: boolean, focus: boolean, silent: boolean}} Shown
   * @type {Shown | null}
   */
  let current = null;

  /**
   * Removes a shown toast; calls its onEnd with why unless why is null or
   * its action ran.
   * @param {Shown} shown
   * @param {string | null} why
   */
  function finish(shown, why) {
    if (current !== shown) return;
    current = null;
    clearTimeout(shown.timer);
    shown.node.remove();
    if (why !== null && !shown.silent && shown.options.onEnd) shown.options.onEnd(why);
  }

  /** @param {Shown} shown */
  function arm(shown) {
    clearTimeout(shown.timer);
    if (shown.options.keep || shown.hover || shown.focus) return;
    const ms = shown.options.ms ?? 4000;
    shown.timer = window.setTimeout(() => finish(shown, 'timeout'), ms);
  }

  /**
   * Shows the page's one passing notice, ending the current one ("replaced").
   * @param {string | Node} message
   * @param {ToastOptions} [options]
   */
  function toast(message, options = {}) {
    if (current) finish(current, 'replaced');
    const node = el('div', { class: options.err ? 'toast err' : 'toast' }, el('span', { class: 'toast-msg' }, message));
    /** @type {Shown} */
    const shown = { node, options, timer: 0, hover: false, focus: false, silent: false };
    if (options.action) {
      const button = el('button', { type: 'button', class: 'toast-act' }, options.action);
      button.addEventListener('click', () => {
        if (current !== shown) return;
        shown.silent = true;
        try {
          if (options.onAction) options.onAction();
        } finally {
          finish(shown, null);
        }
      });
      node.appendChild(button);
    }
    // While the pointer is over it or the focus inside it, the timer stops;
    // afterwards the full lifetime starts again.
    node.addEventListener('mouseenter', () => {
      shown.hover = true;
      arm(shown);
    });
    node.addEventListener('mouseleave', () => {
      shown.hover = false;
      arm(shown);
    });
    node.addEventListener('focusin', () => {
      shown.focus = true;
      arm(shown);
    });
    node.addEventListener('focusout', (e) => {
      if (e.relatedTarget instanceof Node && node.contains(e.relatedTarget)) return;
      shown.focus = false;
      arm(shown);
    });
    current = shown;
    host.appendChild(node);
    raise();
    arm(shown);
  }

  /**
   * Ends the current toast with why ("flush" when not given).
   * @param {string} [why]
   */
  toast.end = (why) => {
    if (current) finish(current, why ?? 'flush');
  };

  /**
   * Text with commands between backticks: the odd pieces become code
   * elements, the even pieces text.
   * @param {string} s
   * @returns {DocumentFragment}
   */
  function rich(s) {
    const fragment = document.createDocumentFragment();
    String(s)
      .split('`')
      .forEach((piece, i) => {
        if (i % 2 === 1) fragment.appendChild(el('code', null, piece));
        else if (piece !== '') fragment.appendChild(document.createTextNode(piece));
      });
    return fragment;
  }

  // A click on, or inside, an element with data-close closes its dialog.
  document.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target.closest('[data-close]') : null;
    const dialog = target && target.closest('dialog');
    if (dialog && dialog.open) dialog.close();
  });

  return Object.freeze({ t, el, $, bytes, date, clockGap, api, pageKeyHeader, copy, lang, icon, store, toast, rich });
})();
