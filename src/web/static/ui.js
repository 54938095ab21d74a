// The local mail page: signs in with the one-time token in the link's
// fragment (or the session cookie), shows the letter lists (Inbox, Done, one
// list per project) with search, selection and read marks, reads letters,
// marks them done or deletes them with an undo, and keeps the lists fresh.
// It also writes letters and replies with a draft, accepts colleagues'
// changed keys, marks them verified, keeps the notes, and shows the pages
// "My mailbox" and "Contacts" and the setup card.
//
// Nothing from a letter or an answer of the server becomes markup: all of it
// enters the page as text (UV.el, textContent); a body is shown verbatim in a
// preformatted block and no links are made from it.
'use strict';

/**
 * @typedef {{address: string, server: string, key: string, fingerprint: string, join: string}} Info
 * @typedef {{id: number, date: number, from: string, project: string, subject: string,
 *   action: string, state: string, size: number, verified?: boolean, earlier_key?: boolean}} Mail
 * @typedef {{bad: number, unknown: number, repeats: number, key_changed: string[]}} Problems
 * @typedef {{kind: string, ids: number[], path: string, over: boolean, timer: number, shown: boolean}} Pending
 * @typedef {{to?: string, project?: string, subject?: string, action?: string}} Draft
 * @typedef {{address: string, fingerprint: string, code: string, verified: boolean}} Contact
 * @typedef {{address: string, has_old: boolean, old_fp: string, new_fp: string, changed: boolean}} KeyChange
 */

(() => {
  const { t, el, api, pageKeyHeader, copy, toast, rich, icon, store, clockGap } = UV;

  // Undo time of an action, the list refresh period, and how many read marks
  // are kept.
  const UNDO_MS = 6000;
  // The project of a letter sent without one, as the client stores it.
  const DEFAULT_PROJECT = 'Общее';
  const REFRESH_MS = 30000;
  const READ_KEEP = 3000;
  // The three actions a letter may carry, stored as these texts in both languages.
  const ACTIONS = ['просто для сведения', 'ответить на вопросы', 'проверить и дать правки'];
  const PAGES = ['box', 'notes', 'contacts'];
  // Rows drawn at once, rows drawn in each later part, and the least height
  // of a row (to tell how many rows a scroll position needs).
  const FIRST_ROWS = 150;
  const MORE_ROWS = 500;
  const ROW_MIN_PX = 40;

  /**
   * The element with this id; the template has every one the script names.
   * @param {string} id
   * @returns {HTMLElement}
   */
  function $(id) {
    const node = UV.$(id);
    if (!node) throw new Error('no element #' + id);
    return node;
  }
  const dialog = (/** @type {string} */ id) => /** @type {HTMLDialogElement} */ ($(id));
  const input = (/** @type {string} */ id) => /** @type {HTMLInputElement} */ ($(id));

  // The page state.
  const S = {
    /** @type {string} */ view: 'new',
    /** @type {string} */ project: '',
    /** @type {Info | null} */ me: null,
    nobox: false,
    loaded: false,
    /** @type {string} */ pageKind: '',
    /** @type {{new: Mail[], processed: Mail[] | null}} */ mails: { new: [], processed: null },
    /** @type {{new: Problems | null, processed: Problems | null}} */ problems: { new: null, processed: null },
    /** @type {Set<number>} */ sel: new Set(),
    /** @type {Set<number>} */ hidden: new Set(),
    /** @type {Set<number>} */ read: new Set(),
    open: 0,
    /** @type {{mail: Mail, body: string} | null} */ openMail: null,
    cur: -1,
    q: '',
    /** @type {number[]} */ pendingDel: [],
    fold: false,
  };
  let lastRefresh = 0;
  // Counts list drawings, so that the later parts of an outdated one stop.
  let drawn = 0;
  /** @type {Pending | null} */
  let pending = null;
  /** @type {number} */
  let poller = 0;

  const readKey = () => 'ulvane.read.' + (S.me ? S.me.address : '');

  // Calls and errors

  /**
   * A call to the page's server and its JSON answer. After a success the
   * lost-connection display goes away.
   * @param {string} method
   * @param {string} path
   * @param {unknown} [body]
   * @returns {Promise<any>}
   */
  async function j(method, path, body) {
    const answer = await api(method, path, body);
    const data = await answer.json().catch(() => {
      throw /** @type {ApiError} */ ({ status: answer.status, code: 'internal', data: {} });
    });
    $('net-banner').hidden = true;
    for (const strip of document.querySelectorAll('[data-net]')) {
      if (!(strip instanceof HTMLElement)) continue;
      strip.removeAttribute('data-net');
      strip.textContent = '';
      strip.hidden = true;
    }
    return data;
  }

  /**
   * The text of an error: "ue_" + its code with {address} and {first} from
   * the answer; a refused request time that came with both clocks shows
   * them (ue_clock_gap).
   * @param {unknown} e
   * @returns {string}
   */
  function errText(e) {
    const err = /** @type {ApiError} */ (e && typeof e === 'object' ? e : { status: 0, code: 'internal' });
    const clocks = err.data || {};
    if (err.code === 'clock' && Number.isSafeInteger(clocks.here) && Number.isSafeInteger(clocks.server)) {
      return t('ue_clock_gap', clockGap(Number(clocks.here), Number(clocks.server)));
    }
    const key = 'ue_' + String(err.code);
    const address = err.data && typeof err.data.address === 'string' ? err.data.address : '';
    const first = err.data && Number.isSafeInteger(err.data.first) ? String(err.data.first) : '?';
    return t(key) !== key ? t(key, { address, first }) : t('ue_internal');
  }

  /** @param {unknown} e */
  const codeOf = (e) => (e && typeof e === 'object' && 'code' in e ? String(e.code) : 'internal');

  /**
   * The session is over: the login screen with its title and message.
   * @param {string} [text]
   * @param {string} [code]
   */
  function ended(text, code) {
    window.clearInterval(poller);
    poller = 0;
    closeDialogs();
    $('app').hidden = true;
    $('net-banner').hidden = true;
    $('login').hidden = false;
    $('login-title').textContent = t(code === 'bad_token' ? 'ui_stale_title' : 'ui_login_title');
    $('login-msg').replaceChildren(rich(text || t('ui_session_end')));
  }

  // The local server is gone: the banner and every open dialog's error strip.
  /** @param {unknown} e */
  function lost(e) {
    const text = errText(e);
    const banner = $('net-banner');
    banner.replaceChildren(rich(text));
    banner.hidden = false;
    for (const open of document.querySelectorAll('dialog[open] .sheet-err')) {
      if (!(open instanceof HTMLElement)) continue;
      open.replaceChildren(rich(text));
      open.setAttribute('data-net', '');
      open.hidden = false;
      open.scrollIntoView({ block: 'nearest' });
    }
  }

  /**
   * A page error: session over, lost connection, or an error toast. The
   * toast stays its usual 4 s, or for a long text (both clocks, say) about
   * as long as reading it takes: 60 ms a character.
   * @param {unknown} e
   */
  function fail(e) {
    const code = codeOf(e);
    const text = errText(e);
    if (code === 'no_session') ended(text, code);
    else if (code === 'network') lost(e);
    else toast(text, { err: true, ms: Math.max(4000, text.length * 60) });
  }

  /**
   * An error inside a dialog: its strip shows the text.
   * @param {string} id
   * @param {unknown} e
   */
  function sheetErr(id, e) {
    const code = codeOf(e);
    if (code === 'no_session') {
      closeDialogs();
      fail(e);
      return;
    }
    const strip = $(id);
    strip.replaceChildren(rich(errText(e)));
    strip.removeAttribute('data-net');
    strip.hidden = false;
    strip.scrollIntoView({ block: 'nearest' });
    if (code === 'network') lost(e);
  }

  function closeDialogs() {
    for (const open of document.querySelectorAll('dialog[open]')) {
      if (open instanceof HTMLDialogElement) open.close();
    }
  }

  // Small makers

  /**
   * @param {string} text
   * @param {() => void} onClick
   * @param {string} [cls]
   * @param {string} [iconName]
   */
  function button(text, onClick, cls, iconName) {
    const b = el('button', { type: 'button', class: cls ? 'btn ' + cls : 'btn' }, iconName ? icon(iconName) : null, text);
    b.addEventListener('click', onClick);
    return b;
  }
  const primary = (/** @type {string} */ text, /** @type {() => void} */ onClick) => button(text, onClick, 'primary');
  /** @param {string} text the text the button copies */
  function copyButton(text) {
    const b = el('button', { type: 'button', class: 'btn small' }, icon('copy'), t('copy'));
    b.addEventListener('click', () => copy(text, b));
    return b;
  }

  /**
   * An empty state: picture, title, text and actions.
   * @param {string} iconName
   * @param {string} title
   * @param {Kid} text
   * @param {...Node} actions
   */
  function emptyState(iconName, title, text, ...actions) {
    return el('div', { class: 'empty' }, icon(iconName), el('h2', null, title), text ? el('p', null, text) : null, ...actions);
  }

  // The three date formats of the page language, made once: making one
  // costs more than formatting with it, and a list has thousands of dates.
  const formats = {
    full: new Intl.DateTimeFormat(UV.lang, { dateStyle: 'medium', timeStyle: 'short' }),
    time: new Intl.DateTimeFormat(UV.lang, { timeStyle: 'short' }),
    day: new Intl.DateTimeFormat(UV.lang, { dateStyle: 'medium' }),
  };

  /**
   * A time as text in the page language: the time of day for today, else
   * the date; with full, both.
   * @param {number} unix
   * @param {boolean} [full]
   */
  function when(unix, full) {
    const d = new Date(unix * 1000);
    if (full) return formats.full.format(d);
    const now = new Date();
    const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
    return (today ? formats.time : formats.day).format(d);
  }

  /** @param {string} value */
  function actionText(value) {
    const i = ACTIONS.indexOf(value);
    return i < 0 ? value : t('act' + i);
  }

  // Letters

  function allMails() {
    return [...S.mails.new, ...(S.mails.processed || [])];
  }
  /** @param {number} id */
  const find = (id) => allMails().find((m) => m.id === id);
  /** @param {Mail} m */
  const unread = (m) => m.state === 'new' && !S.read.has(m.id);
  const isLetterView = () => !PAGES.includes(S.view);
  /** @param {Mail} a @param {Mail} b */
  const newestFirst = (a, b) => b.date - a.date || b.id - a.id;

  /** The letters of the current view, after hiding and search. */
  function visible() {
    /** @type {Mail[]} */
    let list;
    if (S.view === 'new') list = S.mails.new;
    else if (S.view === 'done') list = S.mails.processed || [];
    else if (S.view === 'project') list = allMails().filter((m) => m.project === S.project).sort(newestFirst);
    else list = [];
    list = list.filter((m) => !S.hidden.has(m.id));
    const q = S.q.trim().toLowerCase();
    if (q) {
      list = list.filter((m) => [m.subject, m.from, projectLabel(m.project)].some((f) => String(f).toLowerCase().includes(q)));
    }
    return list;
  }

  /**
   * A project as a person reads it: the stored default project, which the
   * client writes in Russian for every language so that project views never
   * split by language, shows in the page's language.
   * @param {string} project
   */
  function projectLabel(project) {
    return project === DEFAULT_PROJECT ? t('default_project') : project;
  }

  /**
   * A project typed in the writing dialog as it is stored: the default
   * project's label in the page's language is the stored default.
   * @param {string} typed
   */
  function projectToSend(typed) {
    return typed.trim().toLowerCase() === t('default_project').toLowerCase() ? DEFAULT_PROJECT : typed;
  }

  function saveRead() {
    store.set(readKey(), [...S.read].slice(-READ_KEEP));
  }

  /** The title of the current view. */
  function viewTitle() {
    if (S.view === 'new') return t('nav_inbox');
    if (S.view === 'done') return t('nav_done');
    if (S.view === 'project') return projectLabel(S.project);
    return t('nav_' + S.view);
  }

  // Refresh

  /** @param {unknown} p */
  function problemsOf(p) {
    const o = p && typeof p === 'object' ? /** @type {Record<string, unknown>} */ (p) : {};
    return {
      bad: Number(o.bad) || 0,
      unknown: Number(o.unknown) || 0,
      repeats: Number(o.repeats) || 0,
      key_changed: Array.isArray(o.key_changed) ? o.key_changed.map(String) : [],
    };
  }
  /** @param {unknown} a */
  const mailsOf = (a) => (a && typeof a === 'object' && Array.isArray(/** @type {any} */ (a).mails) ? /** @type {Mail[]} */ (/** @type {any} */ (a).mails) : []);

  /**
   * Loads the lists; a poll that brings nothing new draws nothing.
   * @param {boolean} [poll]
   */
  async function refresh(poll) {
    lastRefresh = Date.now();
    const wasNobox = S.nobox;
    const before = JSON.stringify([S.mails, S.problems, S.nobox]);
    const wasLoaded = S.loaded;
    try {
      const wantDone = S.mails.processed !== null || S.view === 'done' || S.view === 'project';
      const [fresh, asked] = await Promise.all([
        j('GET', '/api/mail?state=new'),
        wantDone ? j('GET', '/api/mail?state=processed') : Promise.resolve(null),
      ]);
      // An empty inbox: whether the box has done letters decides between
      // an empty inbox and a new mailbox.
      const done = asked || (mailsOf(fresh).length === 0 ? await j('GET', '/api/mail?state=processed') : null);
      S.mails.new = mailsOf(fresh);
      S.problems.new = problemsOf(fresh && fresh.problems);
      if (done) {
        S.mails.processed = mailsOf(done);
        S.problems.processed = problemsOf(done.problems);
      }
      S.nobox = false;
    } catch (e) {
      if (codeOf(e) === 'unauthorized') {
        S.nobox = true;
      } else {
        S.loaded = true;
        if (!wasLoaded) render();
        fail(e);
        return;
      }
    }
    S.loaded = true;
    if (poll && wasLoaded && before === JSON.stringify([S.mails, S.problems, S.nobox])) return;
    if (wasNobox && !S.nobox) enterView(S.view);
    render();
  }

  // Drawing

  function render() {
    const count = S.mails.new.filter((m) => !S.hidden.has(m.id) && unread(m)).length;
    document.title = count ? '(' + count + ') ulvane' : 'ulvane';
    $('count-new').textContent = count ? String(count) : '';
    $('tab-count').textContent = count ? String(count) : '';

    renderProjects();

    for (const node of document.querySelectorAll('[data-view]')) {
      const on = node.getAttribute('data-view') === S.view;
      if (on) node.setAttribute('aria-current', 'page');
      else node.removeAttribute('aria-current');
    }
    const markTab = (/** @type {string} */ id, /** @type {boolean} */ on) => {
      if (on) $(id).setAttribute('aria-current', 'page');
      else $(id).removeAttribute('aria-current');
    };
    markTab('tab-projects', S.view === 'project');
    markTab('tab-more', PAGES.includes(S.view));

    const app = $('app');
    app.classList.toggle('nobox', S.nobox);
    const pageShown = S.nobox || !isLetterView();
    $('mlist').hidden = pageShown;
    $('reader').hidden = pageShown;
    $('page').hidden = !pageShown;
    if (S.nobox && S.pageKind !== 'setup') buildSetup();
    if (!pageShown) renderList(false);
    else app.classList.remove('solo');
  }

  function renderProjects() {
    /** @type {Map<string, {latest: number, unread: number}>} */
    const per = new Map();
    for (const m of allMails()) {
      if (S.hidden.has(m.id)) continue;
      const p = per.get(m.project) || { latest: 0, unread: 0 };
      p.latest = Math.max(p.latest, m.date);
      if (unread(m)) p.unread++;
      per.set(m.project, p);
    }
    const collator = new Intl.Collator(UV.lang);
    const names = [...per.keys()].sort((a, b) => {
      const pa = per.get(a), pb = per.get(b);
      return (pb ? pb.latest : 0) - (pa ? pa.latest : 0) || collator.compare(a, b);
    });
    const make = () =>
      names.map((name) => {
        const info = per.get(name);
        const b = el(
          'button',
          { type: 'button', class: 'nav-item', 'aria-current': S.view === 'project' && S.project === name ? 'page' : null },
          icon('folder'),
          el('span', { class: 'nav-label', title: projectLabel(name) }, projectLabel(name)),
          el('span', { class: 'count' }, info && info.unread ? String(info.unread) : ''),
        );
        b.addEventListener('click', () => select('project', name));
        return b;
      });
    $('projects').replaceChildren(...make());
    const listed = make();
    $('projects-list').replaceChildren(...(listed.length ? listed : [el('p', { class: 'muted' }, t('projects_none'))]));
    $('projects-box').hidden = names.length === 0;
    $('projects-box').classList.toggle('folded', S.fold);
    const fold = $('projects-fold');
    fold.setAttribute('aria-expanded', String(!S.fold));
    if (S.fold && S.view === 'project') fold.setAttribute('data-current', '');
    else fold.removeAttribute('data-current');
  }

  /**
   * How the key that signed a listed letter stands, when it is not the
   * sender's verified one. The row is one button, so the mark takes the
   * pointer only; the reader's badge is the keyboard's way to the same dialog.
   * @param {Mail} m
   */
  function keyMark(m) {
    if (m.earlier_key) return el('span', { class: 'old-key', title: t('earlier_key_note') }, t('earlier_key'));
    if (m.verified) return null;
    const mark = el('span', { class: 'unverified', title: t('unverified_note') }, t('unverified_tag'));
    mark.addEventListener('click', (e) => {
      e.stopPropagation();
      verifySender(m.from);
    });
    return mark;
  }

  /**
   * The reader's badge of a sender whose key is not verified: opens the
   * verify dialog.
   * @param {string} address
   */
  function unverifiedBadge(address) {
    const badge = el('button', { type: 'button', class: 'btn small unverified', title: t('unverified_note') }, t('unverified_tag'), ' · ', el('span', { class: 'go' }, t('unverified_go')));
    badge.addEventListener('click', () => verifySender(address));
    return badge;
  }

  /**
   * One row of the list.
   * @param {Mail} m
   * @param {number} index
   */
  function row(m, index) {
    const isUnread = unread(m);
    const subject = m.subject || t('no_subject');
    const check = /** @type {HTMLInputElement} */ (el('input', { type: 'checkbox', 'aria-label': subject, 'data-part': 'check' }));
    check.checked = S.sel.has(m.id);
    check.addEventListener('change', () => {
      if (check.checked) S.sel.add(m.id);
      else S.sel.delete(m.id);
      renderList(false);
    });
    const main = el(
      'button',
      { type: 'button', class: 'row-main', 'data-part': 'main' },
      el('span', { class: 'from' }, m.from),
      el('span', { class: 'when' }, when(m.date)),
      el('span', { class: 'subject' }, isUnread ? el('span', { class: 'sr-only' }, t('unread') + ': ') : null, subject),
      el(
        'span',
        { class: 'meta' },
        el('span', { class: 'tag' }, projectLabel(m.project)),
        keyMark(m),
        m.state === 'processed' && S.view !== 'done' ? el('span', { class: 'done-tag' }, icon('done'), t('done_tag')) : null,
        el('span', { class: 'act' }, actionText(m.action)),
      ),
    );
    main.addEventListener('click', () => {
      S.cur = index;
      openMail(m.id);
    });
    const cls = ['row'];
    if (S.open === m.id) cls.push('open');
    if (S.cur === index) cls.push('cur');
    if (isUnread) cls.push('unread');
    return el('li', { class: cls.join(' '), 'data-id': m.id }, el('span', { class: 'check' }, check), isUnread ? el('span', { class: 'dot' }) : null, main);
  }

  /** @param {boolean} reveal */
  function renderList(reveal) {
    const list = visible();
    const shownIds = new Set(list.map((m) => m.id));
    for (const id of [...S.sel]) if (!shownIds.has(id)) S.sel.delete(id);
    if (S.cur > list.length - 1) S.cur = list.length - 1;

    const title = viewTitle();
    $('list-title').textContent = title;
    $('back-label').textContent = title;
    $('list-count').textContent = S.loaded ? t('n_letters', { n: list.length }) : '';
    const search = input('search');
    // A narrow field shows the short placeholder rather than cut the long one.
    search.placeholder = window.matchMedia('(max-width: 700px)').matches ? t('search') : t('search_in', { name: title });
    search.setAttribute('aria-label', t('search_in', { name: title }));

    // Keep the scroll positions and the focus on the same control of the same letter.
    const rows = $('rows');
    const mlist = $('mlist');
    const scroll = [rows.scrollTop, mlist.scrollTop, window.scrollX, window.scrollY];
    const active = document.activeElement;
    const focusRow = active instanceof HTMLElement && rows.contains(active) ? active.closest('li') : null;
    const focusId = focusRow ? focusRow.getAttribute('data-id') : null;
    const focusPart = active instanceof HTMLElement ? active.getAttribute('data-part') : null;

    const draw = ++drawn;
    if (!S.loaded) {
      const sk = [];
      for (let i = 0; i < 5; i++) {
        sk.push(el('li', { class: 'sk', 'aria-hidden': 'true' }, el('span', { class: 'sk-line' }), el('span', { class: 'sk-line' }), el('span', { class: 'sk-line' })));
      }
      rows.replaceChildren(...sk);
      rows.setAttribute('aria-busy', 'true');
    } else {
      // A long list is drawn in parts: at once the rows a person can see or
      // reach now (the scrolled-to part, the cursor, the focused letter),
      // the rest in later tasks, so that the page answers meanwhile.
      const focusIndex = focusId ? list.findIndex((m) => String(m.id) === focusId) : -1;
      const reach = Math.ceil((Math.max(scroll[0], scroll[1], scroll[3]) + window.innerHeight) / ROW_MIN_PX);
      const first = Math.min(list.length, Math.max(FIRST_ROWS, reach, S.cur + 1, focusIndex + 1));
      rows.replaceChildren(...list.slice(0, first).map(row));
      rows.removeAttribute('aria-busy');
      /** @param {number} from */
      const more = (from) => {
        if (draw !== drawn || from >= list.length) return;
        const to = Math.min(list.length, from + MORE_ROWS);
        const part = document.createDocumentFragment();
        for (let i = from; i < to; i++) part.append(row(list[i], i));
        rows.append(part);
        window.setTimeout(() => more(to), 0);
      };
      window.setTimeout(() => more(first), 0);
    }
    rows.scrollTop = scroll[0];
    mlist.scrollTop = scroll[1];
    if (window.scrollX !== scroll[2] || window.scrollY !== scroll[3]) window.scrollTo(scroll[2], scroll[3]);
    if (focusId && focusPart) {
      const again = rows.querySelector('li[data-id="' + CSS.escape(focusId) + '"] [data-part="' + focusPart + '"]');
      if (again instanceof HTMLElement) again.focus({ preventScroll: true });
    }

    const empty = S.loaded && list.length === 0;
    const emptyBox = $('list-empty');
    if (empty) emptyBox.replaceChildren(emptyFor());
    else emptyBox.replaceChildren();
    emptyBox.hidden = !empty;
    mlist.classList.toggle('is-empty', list.length === 0);
    $('app').classList.toggle('solo', list.length === 0 && !S.open);
    $('reader-empty').hidden = !!S.open || list.length === 0;

    renderProblems();

    const n = S.sel.size;
    $('sel-count').textContent = n ? t('sel_count', { n }) : '';
    $('sel-done').hidden = n === 0;
    $('sel-del').hidden = n === 0;
    const all = input('select-all');
    all.checked = n > 0 && n === list.length;
    all.indeterminate = n > 0 && n < list.length;

    if (reveal && S.cur >= 0) {
      const cur = rows.children[S.cur];
      if (cur) cur.scrollIntoView({ block: 'nearest' });
    }
  }

  // The empty state of the current view.
  function emptyFor() {
    const goInbox = () => primary(t('go_inbox'), () => select('new'));
    if (S.q.trim()) {
      return emptyState('search', t('empty_search'), t('empty_search_q', { q: S.q.trim() }), primary(t('search_clear'), () => {
        S.q = '';
        input('search').value = '';
        S.cur = -1;
        renderList(false);
        input('search').focus();
      }));
    }
    if (S.view === 'done') return emptyState('done', t('empty_done'), t('empty_done_text'), goInbox());
    if (S.view === 'project') return emptyState('folder', t('empty_project'), null, goInbox());
    // Letters held back behind the warnings: the box is not empty.
    if (holds(S.problems.new)) return emptyState('inbox', t('empty_held'), t('empty_held_text'));
    const address = S.me ? S.me.address : '';
    const box = emptyState('inbox', t('empty_new'), [t('your_address'), ' ', el('b', null, address), ' ', copyButton(address)]);
    // The first steps are for a mailbox that has never had a letter.
    const fresh = !(S.mails.processed && S.mails.processed.length) && !holds(S.problems.processed);
    if (fresh && !store.get('ulvane.onboard', false)) {
      const close = el('button', { type: 'button', class: 'btn quiet small icon-only', 'aria-label': t('close') }, icon('close'));
      const card = el(
        'div',
        { class: 'onb' },
        el('div', { class: 'onb-head' }, el('h3', null, t('onb_title')), close),
        el('ol', null, el('li', null, t('onb_1')), el('li', null, t('onb_2')), el('li', { class: 'kbd-only' }, t('onb_3'))),
      );
      close.addEventListener('click', () => {
        store.set('ulvane.onboard', true);
        card.remove();
      });
      box.appendChild(card);
    }
    return box;
  }

  /**
   * Whether a list's answer held letters back (forged, unknown senders,
   * letters served again, changed keys).
   * @param {Problems | null} p
   */
  function holds(p) {
    return !!p && (p.bad > 0 || p.unknown > 0 || p.repeats > 0 || p.key_changed.length > 0);
  }

  function renderProblems() {
    /** @type {Problems[]} */
    const shown = [];
    if (S.view === 'project') {
      if (S.problems.new) shown.push(S.problems.new);
      if (S.problems.processed) shown.push(S.problems.processed);
    } else if (S.view === 'done') {
      if (S.problems.processed) shown.push(S.problems.processed);
    } else if (S.problems.new) {
      shown.push(S.problems.new);
    }
    const bad = shown.reduce((n, p) => n + p.bad, 0);
    const unknown = shown.reduce((n, p) => n + p.unknown, 0);
    const repeats = shown.reduce((n, p) => n + p.repeats, 0);
    const keys = [...new Set(shown.flatMap((p) => p.key_changed))];
    const strips = [];
    // A project's view counts what the whole mailbox hid: it says so.
    const box = S.view === 'project' ? '_box' : '';
    if (bad > 0) strips.push(el('div', { class: 'banner err', role: 'alert' }, el('span', null, t('warn_bad' + box, { n: bad }))));
    if (unknown > 0) strips.push(el('div', { class: 'banner', role: 'alert' }, el('span', null, t('warn_unknown' + box, { n: unknown }))));
    if (repeats > 0) strips.push(el('div', { class: 'banner err', role: 'alert' }, el('span', null, t('warn_repeats' + box, { n: repeats }))));
    for (const address of keys) {
      strips.push(el('div', { class: 'banner err', role: 'alert' }, el('span', null, t('warn_key', { address })), button(t('check_key'), () => askTrust(address), 'small')));
    }
    $('problems').replaceChildren(...strips);
  }

  // Reading

  // Characters that show nothing yet change what a body reads as: the
  // direction controls (an override can turn 12345 into 54321 on screen while
  // the assistant reads 12345), the invisible breaks and joiners, and the tag
  // characters (ASCII in disguise). The joiners U+200C and U+200D are left
  // alone: Persian and emoji need them.
  const FORMAT_CHARS = /[\u00AD\u061C\u200B\u200E\u200F\u202A-\u202E\u2060\u2066-\u2069\uFEFF\u{E0000}-\u{E007F}]/gu;
  /** @type {Record<string, string>} */
  const FORMAT_LABELS = {
    '\u00AD': 'SHY',
    '\u061C': 'ALM',
    '\u200B': 'ZWSP',
    '\u200E': 'LRM',
    '\u200F': 'RLM',
    '\u202A': 'LRE',
    '\u202B': 'RLE',
    '\u202C': 'PDF',
    '\u202D': 'LRO',
    '\u202E': 'RLO',
    '\u2060': 'WJ',
    '\u2066': 'LRI',
    '\u2067': 'RLI',
    '\u2068': 'FSI',
    '\u2069': 'PDI',
    '\uFEFF': 'ZWNBSP',
  };

  /**
   * A body as text nodes, each format character in a span of its own: the
   * span isolates the character's direction effect and carries its name,
   * which the style draws, so the text copied from the page stays the body
   * exactly. A tag character shows the ASCII character it mirrors; a run of
   * them reads as one badge "TAG text". One pass over the text.
   * @param {string} body
   * @returns {DocumentFragment}
   */
  function bodyText(body) {
    const out = document.createDocumentFragment();
    let at = 0;
    /** @type {HTMLElement | null} */
    let lastTag = null;
    for (const match of body.matchAll(FORMAT_CHARS)) {
      const index = /** @type {number} */ (match.index);
      const ch = match[0];
      if (index > at) out.appendChild(document.createTextNode(body.slice(at, index)));
      const code = /** @type {number} */ (ch.codePointAt(0));
      const hex = 'U+' + code.toString(16).toUpperCase().padStart(4, '0');
      let label = FORMAT_LABELS[ch];
      const cls = ['fmt'];
      if (code === 0xfeff && index === 0) label = 'BOM';
      const ascii = code >= 0xe0020 && code <= 0xe007e;
      if (ascii) {
        const follows = lastTag !== null && index === at;
        if (follows) {
          lastTag?.classList.add('run');
          cls.push('more');
        }
        label = (follows ? '' : 'TAG ') + String.fromCharCode(code - 0xe0000);
      } else if (code >= 0xe0000) {
        label = hex;
      }
      const name = t('format_char', { code: hex });
      const span = el('span', { class: cls.join(' '), 'data-label': label, role: 'img', 'aria-label': name, title: name }, ch);
      lastTag = ascii ? span : null;
      out.appendChild(span);
      at = index + ch.length;
    }
    if (at < body.length) out.appendChild(document.createTextNode(body.slice(at)));
    return out;
  }

  /**
   * The block of a body. A copy of a selection inside it gives the selected
   * text itself: the browser's own copy follows the layout and drops, for
   * one, the body's last line feed.
   * @param {string} body
   * @returns {HTMLElement}
   */
  function bodyBlock(body) {
    const pre = el('pre', { class: 'body' }, bodyText(body));
    pre.addEventListener('copy', (e) => {
      const selection = window.getSelection();
      if (!selection || selection.rangeCount === 0 || !e.clipboardData) return;
      let text = '';
      for (let i = 0; i < selection.rangeCount; i++) {
        const range = selection.getRangeAt(i);
        if (!pre.contains(range.startContainer) || !pre.contains(range.endContainer)) return;
        text += range.toString();
      }
      e.clipboardData.setData('text/plain', text);
      e.preventDefault();
    });
    return pre;
  }

  /** @param {number} id */
  async function openMail(id) {
    S.open = id;
    $('app').classList.add('reading');
    $('reader-empty').hidden = true;
    const listed = find(id);
    if (listed && !S.read.has(id)) {
      S.read.add(id);
      saveRead();
    }
    render();
    try {
      const answer = await j('GET', '/api/mail/' + encodeURIComponent(String(id)));
      if (S.open !== id) return;
      const mail = /** @type {Mail} */ ({ ...(answer && answer.mail), state: listed ? listed.state : 'new' });
      S.openMail = { mail, body: answer && typeof answer.body === 'string' ? answer.body : '' };
      showMail();
    } catch (e) {
      if (S.open !== id) return;
      const code = codeOf(e);
      const err = /** @type {ApiError} */ (e);
      const address = err.data && typeof err.data.address === 'string' ? err.data.address : '';
      $('reader-body').replaceChildren(
        el('p', { class: 'banner err', role: 'alert' }, el('span', null, errText(e)), code === 'key_changed' ? button(t('check_key'), () => askTrust(address), 'small') : null),
      );
      if (code === 'no_session' || code === 'network') fail(e);
    }
  }

  function showMail() {
    if (!S.openMail) return;
    const { mail, body } = S.openMail;
    const head = el('h1', { class: 'mail-head', tabindex: '-1' }, mail.subject || t('no_subject'));
    const actions = el(
      'div',
      { class: 'actions' },
      primary(t('act_reply'), () => reply()),
      mail.state === 'new' ? button(t('act_done'), () => markDone([mail.id])) : null,
      button(t('act_delete'), () => remove([mail.id]), 'quiet danger'),
    );
    $('reader-body').replaceChildren(
      head,
      el(
        'dl',
        { class: 'facts' },
        el('dt', null, t('from')),
        el(
          'dd',
          null,
          mail.from,
          mail.verified ? [' ', el('span', { class: 'ok' }, '✓ ' + t('verified_tag'))] : null,
          mail.earlier_key ? [' ', el('span', { class: 'old-key', title: t('earlier_key_note') }, t('earlier_key'))] : null,
          !mail.verified && !mail.earlier_key ? [' ', unverifiedBadge(mail.from)] : null,
        ),
        el('dt', null, t('date')),
        el('dd', null, when(Number(mail.date) || 0, true)),
        el('dt', null, t('project')),
        el('dd', null, el('span', { class: 'tag' }, projectLabel(mail.project))),
        el('dt', null, t('action')),
        el('dd', null, actionText(mail.action)),
      ),
      actions,
      bodyBlock(body),
    );
    head.focus();
    const status = $('reader-status');
    status.textContent = '';
    window.setTimeout(() => {
      status.textContent = t('mail_opened');
    }, 60);
  }

  function closeReader() {
    S.open = 0;
    S.openMail = null;
    $('reader-body').replaceChildren();
    $('reader-empty').hidden = false;
    $('app').classList.remove('reading');
  }

  // Done and delete with undo

  /** The targets of a keyboard action. */
  function targets() {
    if (S.sel.size) return [...S.sel];
    if (S.open) return [S.open];
    const cur = visible()[S.cur];
    return cur ? [cur.id] : [];
  }

  /** @param {number[]} ids */
  function markDone(ids) {
    const todo = ids.filter((id) => {
      const m = find(id);
      return m && m.state !== 'processed';
    });
    queue('done', todo, t('marked_done'));
  }

  /** @param {number[]} ids */
  function remove(ids) {
    if (ids.length === 0) return;
    if (ids.length === 1) {
      queue('delete', ids, t('deleted'));
      return;
    }
    S.pendingDel = ids;
    $('del-title').textContent = t('del_many_title', { n: ids.length });
    $('del-err').hidden = true;
    dialog('del-sheet').showModal();
    $('del-cancel').focus();
  }

  /**
   * Makes an action pending: its letters hide now and it is sent after the
   * undo time unless undone.
   * @param {string} kind
   * @param {number[]} ids
   * @param {string} text
   */
  function queue(kind, ids, text) {
    const known = ids.filter((id) => find(id));
    if (known.length === 0) return;
    const hadFocus = focusInMail();
    if (pending) commit(pending);
    /** @type {Pending} */
    const action = { kind, ids: known, path: kind === 'done' ? '/api/done' : '/api/delete', over: false, timer: 0, shown: true };
    pending = action;
    for (const id of known) S.hidden.add(id);
    S.sel.clear();
    if (S.open && known.includes(S.open)) closeReader();
    render();
    if (hadFocus) keepFocus();
    action.timer = window.setTimeout(() => commit(action), UNDO_MS);
    toast(text, {
      action: t('undo'),
      ms: UNDO_MS,
      onAction: () => {
        action.shown = false;
        if (action.over) return;
        action.over = true;
        clearTimeout(action.timer);
        if (pending === action) pending = null;
        for (const id of action.ids) S.hidden.delete(id);
        render();
        // Back on the letter that came back.
        const index = visible().findIndex((m) => m.id === action.ids[0]);
        if (index >= 0) S.cur = index;
        focusCurrentRow();
      },
      onEnd: (why) => {
        action.shown = false;
        if (why === 'flush') commit(action);
      },
    });
  }

  // Whether the focus is on a letter: in the list or the reader.
  function focusInMail() {
    const active = document.activeElement;
    return active instanceof HTMLElement && (!!active.closest('#mlist') || !!active.closest('#reader'));
  }

  // The row at the cursor takes the focus (its main button).
  function focusCurrentRow() {
    const row = $('rows').children[Math.max(S.cur, 0)];
    const main = row && row.querySelector('[data-part="main"]');
    if (main instanceof HTMLElement) main.focus();
    else input('search').focus();
  }

  // After the letter that held the focus has gone from the page: the focus
  // goes on to the next letter rather than falling to the page.
  function keepFocus() {
    const active = document.activeElement;
    if (active instanceof HTMLElement && active !== document.body && active.isConnected) return;
    focusCurrentRow();
  }

  /** @param {Pending} action */
  async function commit(action) {
    if (action.over) return;
    action.over = true;
    clearTimeout(action.timer);
    if (pending === action) pending = null;
    if (action.shown) {
      action.shown = false;
      toast.end('replaced');
    }
    try {
      await j('POST', action.path, { ids: action.ids });
    } catch (e) {
      fail(e);
    }
    await refresh();
    for (const id of action.ids) S.hidden.delete(id);
    render();
  }

  // The page goes away: a pending action is sent by a request that outlives it.
  function sendPendingNow() {
    const action = pending;
    if (!action || action.over) return;
    action.over = true;
    clearTimeout(action.timer);
    pending = null;
    if (action.shown) {
      action.shown = false;
      toast.end('replaced');
    }
    fetch(action.path, {
      method: 'POST',
      keepalive: true,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', ...pageKeyHeader() },
      body: JSON.stringify({ ids: action.ids }),
    })
      .catch(() => undefined)
      .then(() => refresh())
      .then(() => {
        for (const id of action.ids) S.hidden.delete(id);
        render();
      })
      .catch(() => undefined);
  }

  // Navigation

  /**
   * @param {string} view
   * @param {string} [project]
   */
  function select(view, project) {
    S.view = view;
    S.project = project || '';
    S.sel.clear();
    S.cur = -1;
    S.q = '';
    input('search').value = '';
    if (view === 'project' && S.fold) {
      S.fold = false;
      store.set('ulvane.fold', false);
    }
    dialog('projects-sheet').close();
    dialog('more-sheet').close();
    closeReader();
    enterView(view);
    render();
    if (view === 'done' || view === 'project') refresh();
  }

  // Writing

  // The subject a reply filled in, and a draft waiting for the person's
  // answer in the replace dialog.
  let filledSubject = '';
  /** @type {Draft | null} */
  let waiting = null;

  function updateCount() {
    const n = [...input('c-subject').value].length;
    const count = $('c-count');
    count.textContent = n + '/100';
    count.hidden = n < 80;
    count.classList.toggle('err', n >= 95);
    count.classList.toggle('muted', n < 95);
  }

  // A draft is started when it holds anything the person typed.
  function dirty() {
    const subject = input('c-subject').value;
    return input('c-body').value.trim() !== '' || (subject.trim() !== '' && subject !== filledSubject);
  }

  /** @param {Draft} draft */
  function fillDraft(draft) {
    input('c-to').value = draft.to || '';
    input('c-project').value = draft.project ? projectLabel(draft.project) : '';
    input('c-subject').value = draft.subject || '';
    filledSubject = draft.subject || '';
    input('c-body').value = '';
    input('c-action').value = draft.action && ACTIONS.includes(draft.action) ? draft.action : ACTIONS[0];
  }

  function showCompose() {
    $('c-err').hidden = true;
    updateCount();
    const projects = [...new Set(allMails().map((m) => projectLabel(m.project)))];
    $('c-projects').replaceChildren(...projects.map((p) => el('option', { value: p })));
    dialog('compose-sheet').showModal();
    const empty = ['c-to', 'c-subject'].find((id) => input(id).value === '');
    $(empty || 'c-body').focus();
    j('GET', '/api/contacts')
      .then((answer) => {
        /** @type {Contact[]} */
        const contacts = answer && Array.isArray(answer.contacts) ? answer.contacts : [];
        $('c-contacts').replaceChildren(...contacts.map((c) => el('option', { value: String(c.address) })));
      })
      .catch(() => undefined);
  }

  /**
   * Starts writing: without a draft the current one goes on; a new draft
   * replaces a started one only when the person agrees.
   * @param {Draft} [draft]
   */
  function openCompose(draft) {
    if (!draft) {
      showCompose();
      return;
    }
    if (dirty()) {
      waiting = draft;
      dialog('replace-sheet').showModal();
      $('replace-keep').focus();
      return;
    }
    fillDraft(draft);
    showCompose();
  }

  function reply() {
    if (!S.openMail) return;
    const { mail } = S.openMail;
    const subject = /^re:\s/i.test(mail.subject) ? mail.subject : 'Re: ' + mail.subject;
    openCompose({ to: mail.from, project: mail.project, subject });
  }

  async function send() {
    const sendButton = /** @type {HTMLButtonElement} */ ($('c-send'));
    if (sendButton.disabled) return;
    sendButton.disabled = true;
    $('c-err').hidden = true;
    try {
      await j('POST', '/api/send', {
        to: input('c-to').value,
        project: projectToSend(input('c-project').value),
        subject: input('c-subject').value,
        action: input('c-action').value,
        body: input('c-body').value,
      });
      dialog('compose-sheet').close();
      fillDraft({});
      toast(t('sent'));
      refresh();
    } catch (e) {
      sheetErr('c-err', e);
    } finally {
      sendButton.disabled = false;
    }
  }

  // Colleagues' keys

  let trustAddress = '';
  // The new fingerprint the trust dialog shows: the key accepted must be it.
  let trustNewFp = '';
  let verifyAddress = '';

  /** @param {string} address */
  async function askTrust(address) {
    /** @type {KeyChange} */
    let change;
    try {
      change = await j('GET', '/api/trust?address=' + encodeURIComponent(address));
    } catch (e) {
      fail(e);
      return;
    }
    if (!change.changed) {
      toast(t('trust_same'));
      return;
    }
    trustAddress = change.address;
    trustNewFp = change.new_fp;
    $('trust-addr').textContent = change.address;
    $('trust-text').textContent = t('trust_text');
    $('trust-old').textContent = change.has_old ? change.old_fp : t('trust_none');
    $('trust-new').textContent = change.new_fp;
    input('trust-input').value = '';
    $('trust-err').hidden = true;
    dialog('trust-sheet').showModal();
    $('trust-input').focus();
  }

  async function trust() {
    try {
      await j('POST', '/api/trust', { address: trustAddress, fingerprint: input('trust-input').value, new_fp: trustNewFp });
    } catch (e) {
      sheetErr('trust-err', e);
      return;
    }
    dialog('trust-sheet').close();
    toast(t('trust_done'));
    await refresh();
    if (S.open) openMail(S.open);
  }

  /**
   * The verify dialog for a sender, with the code of the key pinned now.
   * @param {string} address
   */
  async function verifySender(address) {
    try {
      const answer = await j('GET', '/api/contacts');
      const list = answer && Array.isArray(answer.contacts) ? /** @type {Contact[]} */ (answer.contacts) : [];
      const contact = list.find((c) => c.address === address);
      if (contact) askVerify(contact);
    } catch (e) {
      fail(e);
    }
  }

  /** @param {Contact} contact */
  function askVerify(contact) {
    verifyAddress = contact.address;
    $('verify-addr').textContent = contact.address;
    $('verify-code').textContent = contact.code;
    $('verify-err').hidden = true;
    dialog('verify-sheet').showModal();
  }

  async function verify() {
    try {
      await j('POST', '/api/verify', { address: verifyAddress });
    } catch (e) {
      sheetErr('verify-err', e);
      return;
    }
    dialog('verify-sheet').close();
    toast(t('verify_done'));
    if (S.view === 'contacts' && !S.nobox) enterView('contacts');
    await refresh();
    if (S.open) openMail(S.open);
  }

  // Pages

  // Counts page builds, so that an answer for a page left meanwhile is dropped.
  let pageBuild = 0;

  /**
   * A long key shortened to its start and end, with a button that shows it
   * whole; a short one whole.
   * @param {string} text
   */
  function keyBlock(text) {
    if (text.length <= 72) return el('div', { class: 'key' }, text);
    const short = text.slice(0, 40) + ' … ' + text.slice(-24);
    const box = el('div', { class: 'key' }, short);
    const toggle = el('button', { type: 'button', class: 'btn quiet small', 'aria-expanded': 'false' }, t('key_show'));
    toggle.addEventListener('click', () => {
      const open = !box.classList.contains('open');
      box.classList.toggle('open', open);
      box.textContent = open ? text : short;
      toggle.textContent = t(open ? 'key_hide' : 'key_show');
      toggle.setAttribute('aria-expanded', String(open));
    });
    return el('div', { class: 'key-block' }, box, toggle);
  }

  /**
   * Builds the page of a view; letter views have none.
   * @param {string} view
   */
  function enterView(view) {
    S.pageKind = view;
    if (!PAGES.includes(view) || S.nobox) return;
    pageBuild++;
    const titles = { box: 'box_title', notes: 'notes_title', contacts: 'contacts_title' };
    $('page').replaceChildren(el('h1', null, t(titles[/** @type {'box'} */ (view)])));
    if (view === 'box') buildBox();
    else if (view === 'notes') buildNotes(pageBuild);
    else buildContacts(pageBuild);
  }

  function buildBox() {
    const me = S.me;
    if (!me) return;
    /**
     * @param {string} label
     * @param {Node} value
     * @param {string} text
     */
    const section = (label, value, text) =>
      el('section', { class: 'section' }, el('span', { class: 'label' }, t(label)), el('div', { class: 'value-row' }, el('div', { class: 'grow' }, value), copyButton(text)));
    $('page').append(
      section('box_address', el('code', null, me.address), me.address),
      section('box_fp', el('code', null, me.fingerprint), me.fingerprint),
      section('box_join', keyBlock(me.join), me.join),
    );
  }

  /** @param {number} build */
  async function buildNotes(build) {
    /** @type {{version: number, text: string}} */
    let notes;
    try {
      notes = await j('GET', '/api/notes');
    } catch (e) {
      if (build === pageBuild) fail(e);
      return;
    }
    if (build !== pageBuild) return;
    let version = Number(notes.version) || 0;
    let otherVersion = 0;

    const theirs = /** @type {HTMLTextAreaElement} */ (el('textarea', { rows: '8', readonly: '', 'aria-label': t('notes_theirs') }));
    const loadTheirs = button(t('notes_load_theirs'), () => {
      area.value = theirs.value;
      version = otherVersion;
      saved(false);
    });
    const keepMine = button(t('notes_keep_mine'), () => put(otherVersion, true), 'danger');
    const panel = el(
      'div',
      { class: 'card conflict', role: 'alert', hidden: '' },
      el('h2', null, t('notes_conflict_title')),
      el('p', null, t('ue_notes_conflict')),
      el('div', { class: 'field' }, el('span', { class: 'label', 'aria-hidden': 'true' }, t('notes_theirs')), theirs),
      el('div', { class: 'actions' }, loadTheirs, keepMine),
    );
    const area = /** @type {HTMLTextAreaElement} */ (el('textarea', { rows: '14', 'aria-label': t('notes_title') }));
    area.value = String(notes.text ?? '');
    const error = el('p', { class: 'err-line', role: 'alert', hidden: '' });
    const label = el('span', { class: 'muted' }, t('notes_version', { n: version }));
    const save = /** @type {HTMLButtonElement} */ (primary(t('notes_save'), () => put(version, false)));
    $('page').append(el('p', { class: 'muted' }, t('notes_hint')), panel, area, error, el('div', { class: 'notes-foot' }, label, save));

    /** @param {boolean} toastIt */
    function saved(toastIt) {
      label.textContent = t('notes_version', { n: version });
      error.hidden = true;
      panel.hidden = true;
      save.disabled = false;
      if (toastIt) toast(t('notes_saved'));
    }

    async function conflict() {
      save.disabled = true;
      /** @type {{version: number, text: string}} */
      let other;
      try {
        other = await j('GET', '/api/notes');
      } catch (e) {
        save.disabled = !panel.hidden;
        fail(e);
        return;
      }
      otherVersion = Number(other.version) || 0;
      theirs.value = String(other.text ?? '');
      panel.hidden = false;
      panel.scrollIntoView({ block: 'nearest' });
    }

    /**
     * Saves the text over the given version; keeping the own text over a
     * newer version shows its errors as page errors.
     * @param {number} over
     * @param {boolean} keep
     */
    async function put(over, keep) {
      save.disabled = true;
      try {
        const answer = await j('PUT', '/api/notes', { version: over, text: area.value });
        version = Number(answer.version) || 0;
        saved(true);
      } catch (e) {
        const code = codeOf(e);
        if (code === 'notes_conflict') {
          conflict();
          return;
        }
        if (keep || code === 'no_session' || code === 'network') {
          fail(e);
        } else {
          error.replaceChildren(rich(errText(e)));
          error.hidden = false;
        }
        save.disabled = !panel.hidden;
      }
    }
  }

  /** @param {number} build */
  async function buildContacts(build) {
    /** @type {Contact[]} */
    let contacts;
    try {
      const answer = await j('GET', '/api/contacts');
      contacts = answer && Array.isArray(answer.contacts) ? answer.contacts : [];
    } catch (e) {
      if (build === pageBuild) fail(e);
      return;
    }
    if (build !== pageBuild) return;
    const own = S.me ? S.me.address : '';
    contacts = contacts.filter((c) => c.address !== own);
    if (contacts.length === 0) {
      $('page').append(emptyState('people', t('contacts_empty'), t('contacts_empty_text'), primary(t('compose'), () => openCompose())));
      return;
    }
    const items = contacts.map((c) =>
      el(
        'li',
        { class: 'contact' },
        el(
          'div',
          { class: 'contact-main' },
          el('b', null, c.address),
          el('div', { class: 'small muted mono' }, c.fingerprint),
          el('div', { class: 'small' }, t('verify_code') + ': ', el('span', { class: 'mono' }, c.code)),
        ),
        el(
          'div',
          { class: 'contact-side' },
          c.verified ? el('span', { class: 'tag ok' }, t('verified')) : button(t('verify_mark'), () => askVerify(c), 'small'),
          button(t('write_to'), () => openCompose({ to: c.address }), 'small'),
        ),
      ),
    );
    $('page').append(el('h2', null, t('contacts_known')), el('ul', { class: 'contacts' }, ...items));
  }

  // The card shown while the server does not know this mailbox.
  function buildSetup() {
    S.pageKind = 'setup';
    const join = S.me ? S.me.join : '';
    const copyIt = el('button', { type: 'button', class: 'btn primary' }, icon('copy'), t('copy_keypub'));
    copyIt.addEventListener('click', () => copy(join, copyIt));
    $('page').replaceChildren(
      el('div', { class: 'card setup' }, el('h1', null, icon('key'), t('setup_title')), el('p', null, t('setup_1')), keyBlock(join), el('div', { class: 'actions' }, copyIt), el('p', { class: 'muted' }, t('setup_2'))),
    );
  }

  // Keyboard

  /** @param {KeyboardEvent} e */
  function onKey(e) {
    if (e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
    const target = e.target;
    if (target instanceof HTMLElement && (target.isContentEditable || target.closest('input, textarea, select'))) return;
    if (document.querySelector('dialog[open]') || $('app').hidden || S.nobox) return;
    const letters = isLetterView();
    const list = letters ? visible() : [];
    switch (e.key) {
      case 'j':
        if (!letters) break;
        S.cur = Math.min(S.cur + 1, list.length - 1);
        renderList(true);
        break;
      case 'k':
        if (!letters) break;
        S.cur = Math.max(S.cur - 1, list.length ? 0 : -1);
        renderList(true);
        break;
      case 'Enter': {
        if (target instanceof HTMLElement && target.closest('button, a')) return;
        const m = list[S.cur];
        if (!m) return;
        openMail(m.id);
        break;
      }
      case 'e':
        if (letters) markDone(targets());
        break;
      case '#':
        if (letters) remove(targets());
        break;
      case 'r':
        if (letters) reply();
        break;
      case 'c':
        openCompose();
        break;
      case '/':
        input('search').focus();
        break;
      case '?':
        dialog('help-sheet').showModal();
        break;
      default:
        return;
    }
    e.preventDefault();
  }

  // Wiring

  function wire() {
    for (const node of document.querySelectorAll('[data-view]')) {
      node.addEventListener('click', () => select(node.getAttribute('data-view') || 'new'));
    }
    $('projects-fold').addEventListener('click', () => {
      S.fold = !S.fold;
      store.set('ulvane.fold', S.fold);
      render();
    });
    $('tab-projects').addEventListener('click', () => dialog('projects-sheet').showModal());
    $('tab-more').addEventListener('click', () => dialog('more-sheet').showModal());
    $('search').addEventListener('input', () => {
      S.q = input('search').value;
      S.cur = -1;
      renderList(false);
    });
    $('help-open').addEventListener('click', () => dialog('help-sheet').showModal());
    $('compose').addEventListener('click', () => openCompose());
    $('sel-done').addEventListener('click', () => markDone([...S.sel]));
    $('sel-del').addEventListener('click', () => remove([...S.sel]));
    $('select-all').addEventListener('change', () => {
      if (input('select-all').checked) for (const m of visible()) S.sel.add(m.id);
      else S.sel.clear();
      renderList(false);
    });
    $('back').addEventListener('click', () => $('app').classList.remove('reading'));
    $('del-go').addEventListener('click', () => {
      const ids = S.pendingDel;
      S.pendingDel = [];
      dialog('del-sheet').close();
      queue('delete', ids, t('deleted'));
    });
    $('c-action').replaceChildren(...ACTIONS.map((value, i) => el('option', { value }, t('act' + i))));
    $('c-subject').addEventListener('input', updateCount);
    /**
     * Submits of a dialog's form run the handler instead of leaving the page.
     * @param {string} id
     * @param {() => void} handler
     */
    const onSubmit = (id, handler) =>
      $(id).addEventListener('submit', (e) => {
        e.preventDefault();
        handler();
      });
    onSubmit('compose-form', send);
    $('compose-sheet').addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || !(e.ctrlKey || e.metaKey) || e.isComposing) return;
      e.preventDefault();
      /** @type {HTMLFormElement} */ ($('compose-form')).requestSubmit();
    });
    $('replace-keep').addEventListener('click', () => {
      waiting = null;
      dialog('replace-sheet').close();
      showCompose();
    });
    onSubmit('replace-form', () => {
      dialog('replace-sheet').close();
      if (waiting) fillDraft(waiting);
      waiting = null;
      showCompose();
    });
    onSubmit('trust-form', trust);
    onSubmit('verify-form', verify);
    $('copy-login').addEventListener('click', (e) => copy('ulvane ui', /** @type {HTMLElement} */ (e.currentTarget)));
    document.addEventListener('keydown', onKey);

    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') {
        sendPendingNow();
      } else if (S.me && !$('app').hidden && Date.now() - lastRefresh > REFRESH_MS) {
        refresh(true);
      }
    });
    window.addEventListener('pagehide', sendPendingNow);
    window.addEventListener('pageshow', (e) => {
      if (!e.persisted || !S.me) return;
      toast.end('flush');
      refresh();
    });
  }

  // Signing in

  // Signs in with the link's fragment when there is one, else with the
  // session this browser keeps, then shows the mail.
  async function signIn() {
    /** @type {Info} */
    let me;
    try {
      const fragment = window.location.hash.slice(1);
      if (fragment) {
        history.replaceState(null, '', '/');
        me = await j('POST', '/login', { token: fragment });
      } else {
        me = await j('GET', '/api/me');
      }
    } catch (e) {
      ended(errText(e), codeOf(e));
      return;
    }
    S.me = me;
    const marks = store.get(readKey(), []);
    S.read = new Set(Array.isArray(marks) ? marks.filter((n) => Number.isInteger(n)) : []);
    S.fold = store.get('ulvane.fold', false) === true;
    $('login').hidden = true;
    $('app').hidden = false;
    $('me').textContent = me.address;
    render();
    await refresh();
    window.clearInterval(poller);
    poller = window.setInterval(() => {
      if (document.visibilityState === 'visible') refresh(true);
    }, REFRESH_MS);
  }

  function start() {
    wire();
    // The search field's placeholder follows the width.
    window.matchMedia('(max-width: 700px)').addEventListener('change', () => {
      if (S.me) renderList(false);
    });
    // A new link opened in this tab changes only the fragment.
    window.addEventListener('hashchange', () => {
      if (window.location.hash.length > 1) signIn();
    });
    signIn();
  }

  start();
})();
