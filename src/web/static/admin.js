// The server's admin page: signs in with the one-time link in the address's
// fragment, lists the mailboxes with their usage and limits, adds and deletes
// mailboxes, shows the server's state and downloads a copy of the database.
// Everything from the server enters the page as text (UV.el, textContent).
'use strict';

/**
 * @typedef {{address: string, fingerprint: string, created: number,
 *   used_bytes: number, letters: number, max_bytes: number | null,
 *   max_letters: number | null, limit_bytes: number, limit_letters: number,
 *   admin: boolean}} BoxInfo
 * @typedef {{address: string, name: string, version: string, uptime: number,
 *   db_bytes: number, boxes: number, letters: number, cert_not_after: number,
 *   limit_bytes: number, limit_letters: number, db_moved?: boolean, disk_free?: number}} ServerState
 */

(() => {
  const { t, el, bytes, api, copy, toast, rich, clockGap } = UV;
  const MB = 1048576;
  // The SHA-256 of the empty body of the sign-in request.
  const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
  // The fields of a sign-in link, in the order of the fragment.
  const LINK_HEADERS = ['Ulvane-Address', 'Ulvane-Time', 'Ulvane-Nonce', 'Ulvane-Sig-Mldsa', 'Ulvane-Sig-Ed25519'];
  // A link older than this by this computer's clock no longer signs in.
  const LINK_SECONDS = 120;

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
  const button = (/** @type {string} */ id) => /** @type {HTMLButtonElement} */ ($(id));

  // The signed-in administrator ('' when signed out), the last server state
  // and the last list of mailboxes.
  let me = '';
  /** @type {ServerState | null} */
  let state = null;
  /** @type {BoxInfo[]} */
  let boxes = [];
  // The mailbox the delete dialog is about.
  let deleting = '';

  /** @param {string} key */
  const hasText = (key) => t(key) !== key;

  /**
   * A size in megabytes with at most two decimals.
   * @param {number} n bytes
   */
  const mb = (n) => String(Math.round((n / MB) * 100) / 100);

  // Screens

  /**
   * The signed-out screen: "stale" for a link that no longer works, another
   * code for its error text (or the text given), none for the plain sign-in
   * screen.
   * @param {string} [code]
   * @param {string} [text]
   */
  function signedOut(code, text) {
    me = '';
    closeDialogs();
    $('app').hidden = true;
    $('login').hidden = false;
    const msg = $('login-msg');
    if (code === 'stale') {
      $('login-title').textContent = t('login_dead');
      msg.className = 'muted';
      msg.replaceChildren(rich(t('err_stale')));
    } else if (code) {
      $('login-title').textContent = t('login_title');
      msg.className = 'err-line';
      msg.replaceChildren(rich(text ?? errorText(code)));
    } else {
      $('login-title').textContent = t('login_title');
      msg.className = 'muted';
      msg.replaceChildren(rich(t('login_text')));
    }
  }

  /** @param {string} address */
  function enter(address) {
    me = address;
    $('me').textContent = me;
    $('login').hidden = true;
    $('app').hidden = false;
    clearNotice();
    loadBoxes();
    loadState();
  }

  function closeDialogs() {
    for (const open of document.querySelectorAll('dialog[open]')) {
      if (open instanceof HTMLDialogElement) open.close();
    }
  }

  // Signing in

  // The shape of a key.pub line: the public key text, blanks, an address.
  const KEY_LINE = /(^|\s)ulvane-pub-\d+:\S+\s+\S+@\S+/;

  /** @param {string} fragment the link's fragment without "#" */
  async function signIn(fragment) {
    $('app').hidden = true;
    $('login').hidden = false;
    $('login-title').textContent = t('login_title');
    const msg = $('login-msg');
    msg.className = 'muted';
    msg.textContent = t('login_busy');

    const fields = fragment.split('~');
    if (fields.length !== LINK_HEADERS.length || !fields.every((f) => /^[A-Za-z0-9._@-]+$/.test(f))) {
      signedOut('stale');
      return;
    }
    /** @type {Record<string, string>} */
    const headers = { 'Ulvane-Body-Sha256': EMPTY_SHA256 };
    LINK_HEADERS.forEach((name, i) => {
      headers[name] = fields[i];
    });
    try {
      const answer = await api('POST', '/admin/login', undefined, headers);
      const data = await answer.json();
      enter(String(data.address));
    } catch (e) {
      let code = codeOf(e);
      /** @type {string | undefined} */
      let text;
      if (code === 'clock') {
        // The server refused the time: either the link is old or one of
        // the two clocks is wrong; the answer's date tells the server's.
        const now = Date.now() / 1000;
        const age = now - Number(fields[1]);
        const server = /** @type {ApiError} */ (e).date;
        if (age > LINK_SECONDS) code = 'stale';
        else if (server !== undefined) text = t('err_clock_gap', clockGap(Math.floor(now), server));
      } else if (code === 'unauthorized') {
        code = 'stale';
      }
      // An old link opened where the session still holds: on to the page.
      try {
        const state = await (await api('GET', '/admin/api/state')).json();
        enter(String(state.address));
        return;
      } catch {
        // no session either
      }
      signedOut(code, text);
    }
  }

  // Errors

  /**
   * The code of a failed call; a failure that is no call's (an unreadable
   * answer) counts as internal.
   * @param {unknown} e
   * @returns {string}
   */
  function codeOf(e) {
    if (e && typeof e === 'object' && 'code' in e && typeof e.code === 'string' && e.code !== '') return e.code;
    return 'internal';
  }

  /** @param {string} code */
  function errorText(code) {
    return hasText('err_' + code) ? t('err_' + code) : t('err_internal');
  }

  /**
   * Shows a failure: an ended session (401) signs out; anything else puts
   * the code's text into the error line, or without one into the notice.
   * @param {unknown} e
   * @param {HTMLElement} [line]
   */
  function fail(e, line) {
    if (e && typeof e === 'object' && 'status' in e && e.status === 401) {
      signedOut('unauthorized');
      return;
    }
    const target = line || $('notice');
    target.replaceChildren(el('span', null, rich(errorText(codeOf(e)))));
    target.hidden = false;
  }

  function clearNotice() {
    const notice = $('notice');
    notice.hidden = true;
    notice.replaceChildren();
  }

  // Mailboxes

  async function loadBoxes() {
    try {
      const answer = await api('GET', '/admin/api/boxes');
      const data = await answer.json();
      boxes = Array.isArray(data.boxes) ? data.boxes : [];
    } catch (e) {
      fail(e);
      return;
    }
    drawBoxes();
  }

  function drawBoxes() {
    $('boxes').replaceChildren(...boxes.map(boxCard));
    $('boxes-empty').hidden = boxes.length > 0;
    drawAttention();
    drawWelcome();
  }

  /**
   * How full a mailbox is: the larger of its two shares, 0 to 1 and above.
   * @param {BoxInfo} box
   */
  function fullness(box) {
    const share = (/** @type {number} */ used, /** @type {number} */ limit) => (limit > 0 ? used / limit : 0);
    return Math.max(share(box.used_bytes, box.limit_bytes), share(box.letters, box.limit_letters));
  }

  function drawAttention() {
    const line = $('attention');
    const full = state ? boxes.filter((b) => fullness(b) >= 0.8) : [];
    line.hidden = full.length === 0;
    const items = full.map((b) =>
      t('attention_item', { address: b.address, pct: Math.min(100, Math.round(fullness(b) * 100)) }),
    );
    line.textContent = full.length ? t('attention') + ': ' + items.join(', ') : '';
  }

  function drawWelcome() {
    const show = state !== null && boxes.length === 1;
    $('welcome').hidden = !show;
    if (state) $('welcome-cmd').textContent = t('welcome_cmd', { name: state.name });
  }

  /**
   * One usage meter: its label, "used / limit" and a bar.
   * @param {string} label
   * @param {number} used
   * @param {number} limit
   * @param {(n: number) => string} format
   */
  function meter(label, used, limit, format) {
    const p = limit > 0 ? Math.min(100, (used / limit) * 100) : 0;
    const text = format(used) + ' / ' + format(limit);
    const bar = el('span', { class: 'bar' });
    bar.style.setProperty('--p', p.toFixed(1) + '%');
    const cls = p >= 100 ? 'meter full' : p >= 80 ? 'meter warn' : 'meter';
    return el(
      'div',
      null,
      el('div', { class: 'meter-label' }, el('span', null, label), el('span', null, text)),
      el(
        'div',
        {
          class: cls,
          role: 'meter',
          'aria-label': label,
          'aria-valuemin': 0,
          'aria-valuemax': limit,
          'aria-valuenow': used,
          'aria-valuetext': text,
        },
        bar,
      ),
    );
  }

  /**
   * A mailbox card: head, buttons, meters and the limits panel.
   * @param {BoxInfo} box
   * @param {number} i
   */
  function boxCard(box, i) {
    const id = 'box-' + i;
    const panel = limitsPanel(box, id);
    const edit = el(
      'button',
      { type: 'button', class: 'btn small', 'aria-expanded': 'false', 'aria-controls': id + '-limits', 'aria-label': t('edit') + ' ' + box.address },
      t('edit'),
    );
    edit.addEventListener('click', () => {
      const open = panel.hidden;
      if (open) fillHint(panel);
      panel.hidden = !open;
      edit.setAttribute('aria-expanded', String(open));
      if (open) panel.querySelector('input')?.focus();
    });
    /** @type {HTMLElement | null} */
    let del = null;
    if (!box.admin) {
      del = el('button', { type: 'button', class: 'btn small quiet danger', 'aria-label': t('delete') + ' ' + box.address }, t('delete'));
      del.addEventListener('click', () => openDelete(box.address));
    }
    return el(
      'li',
      { class: 'box-card' },
      el(
        'div',
        { class: 'box-head' },
        el(
          'div',
          { class: 'grow' },
          el('h2', { id: id + '-addr' }, box.address, box.admin ? [' ', el('span', { class: 'badge' }, t('badge_admin'))] : null),
          el('p', { class: 'small' }, t('fingerprint') + ': ' + box.fingerprint + ' · ', el('span', null, UV.date(box.created))),
        ),
        el('div', { class: 'box-buttons' }, edit, del),
      ),
      el(
        'div',
        { class: 'meters' },
        meter(t('col_used'), box.used_bytes, box.limit_bytes, bytes),
        meter(t('col_letters'), box.letters, box.limit_letters, String),
      ),
      panel,
    );
  }

  /**
   * The hidden limits panel of a mailbox: two number fields, the hint, an
   * error line and the buttons.
   * @param {BoxInfo} box
   * @param {string} id
   */
  function limitsPanel(box, id) {
    const bytesField = /** @type {HTMLInputElement} */ (
      el('input', {
        id: id + '-mb',
        type: 'number',
        min: '0.01',
        step: 'any',
        inputmode: 'decimal',
        placeholder: mb(box.limit_bytes),
        'aria-describedby': id + '-hint',
      })
    );
    bytesField.value = box.max_bytes === null ? '' : mb(box.max_bytes);
    const lettersField = /** @type {HTMLInputElement} */ (
      el('input', {
        id: id + '-letters',
        type: 'number',
        min: '1',
        step: '1',
        placeholder: String(box.limit_letters),
        'aria-describedby': id + '-hint',
      })
    );
    lettersField.value = box.max_letters === null ? '' : String(box.max_letters);
    const hint = el('p', { class: 'small muted', id: id + '-hint' });
    const err = el('p', { class: 'err-line', role: 'alert', hidden: true });
    const reset = /** @type {HTMLButtonElement} */ (el('button', { type: 'button', class: 'btn quiet' }, t('reset')));
    const save = /** @type {HTMLButtonElement} */ (el('button', { type: 'submit', class: 'btn primary' }, t('save')));
    const panel = el(
      'form',
      { class: 'limits', id: id + '-limits', novalidate: true, hidden: true },
      el(
        'div',
        { class: 'row2' },
        el('div', { class: 'field' }, el('label', { for: bytesField.id }, t('limit_mb')), bytesField),
        el('div', { class: 'field' }, el('label', { for: lettersField.id }, t('limit_letters')), lettersField),
      ),
      hint,
      err,
      el('div', { class: 'limits-buttons' }, reset, save),
    );

    /**
     * @param {number | null} maxBytes
     * @param {number | null} maxLetters
     */
    const send = async (maxBytes, maxLetters) => {
      reset.disabled = save.disabled = true;
      try {
        await api('PATCH', '/admin/api/boxes/' + encodeURIComponent(box.address), {
          max_bytes: maxBytes,
          max_letters: maxLetters,
        });
      } catch (e) {
        fail(e, err);
        return;
      } finally {
        reset.disabled = save.disabled = false;
      }
      toast(t('limit_saved'));
      loadBoxes();
    };

    panel.addEventListener('submit', (e) => {
      e.preventDefault();
      err.hidden = true;
      const maxBytes = readLimit(bytesField, MB, state ? state.limit_bytes : null);
      const maxLetters = readLimit(lettersField, 1, state ? state.limit_letters : null);
      bytesField.setAttribute('aria-invalid', String(maxBytes === undefined));
      lettersField.setAttribute('aria-invalid', String(maxLetters === undefined));
      if (maxBytes === undefined || maxLetters === undefined) {
        err.textContent = state
          ? t('limit_range', { mb: mb(state.limit_bytes), letters: state.limit_letters })
          : t('err_bad_limit');
        err.hidden = false;
        return;
      }
      send(maxBytes, maxLetters);
    });
    reset.addEventListener('click', () => {
      err.hidden = true;
      bytesField.setAttribute('aria-invalid', 'false');
      lettersField.setAttribute('aria-invalid', 'false');
      send(null, null);
    });
    return panel;
  }

  /**
   * A limit field's value: null when empty, the number times unit rounded to
   * a whole number when it is from 1 to most (most null: unknown, no upper
   * check), undefined when the browser cannot read it or it is out of range.
   * @param {HTMLInputElement} field
   * @param {number} unit
   * @param {number | null} most
   * @returns {number | null | undefined}
   */
  function readLimit(field, unit, most) {
    if (field.validity.badInput) return undefined;
    if (field.value.trim() === '') return null;
    const n = Math.round(Number(field.value) * unit);
    if (!Number.isFinite(n)) return undefined;
    if (most !== null && (n < 1 || n > most)) return undefined;
    return n;
  }

  /**
   * The hint and the fields' maximum of a limits panel from the server's
   * limits, as far as they are known.
   * @param {HTMLElement} panel
   */
  function fillHint(panel) {
    const hint = panel.querySelector('p.small');
    const [bytesField, lettersField] = panel.querySelectorAll('input');
    if (!hint) return;
    if (state) {
      hint.textContent = t('limit_hint', { mb: mb(state.limit_bytes), letters: state.limit_letters });
      bytesField.max = String(state.limit_bytes / MB);
      lettersField.max = String(state.limit_letters);
    } else {
      hint.textContent = t('limit_empty');
    }
  }

  // Adding a mailbox

  $('add-open').addEventListener('click', () => {
    input('add-text').value = '';
    $('add-err').hidden = true;
    dialog('add-sheet').showModal();
    $('add-text').focus();
  });

  $('add-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const submit = button('add-submit');
    submit.disabled = true;
    $('add-err').hidden = true;
    // A text without the shape of a key line ("ulvane-pub-1:… name@domain")
    // is not sent: it is no address the server could judge.
    if (!KEY_LINE.test(input('add-text').value)) {
      fail({ status: 400, code: 'not_key_line' }, $('add-err'));
      submit.disabled = false;
      return;
    }
    try {
      const answer = await api('POST', '/admin/api/boxes', { request: input('add-text').value });
      const data = await answer.json();
      dialog('add-sheet').close();
      $('done-addr').textContent = String(data.address);
      $('done-fp').textContent = String(data.fingerprint);
      $('done-cmd').textContent = 'ulvane ui';
      dialog('done-sheet').showModal();
      $('done-ok').focus();
      loadBoxes();
    } catch (err) {
      fail(err, $('add-err'));
    } finally {
      submit.disabled = false;
    }
  });

  // Deleting a mailbox

  /** @param {string} address */
  function openDelete(address) {
    deleting = address;
    $('del-addr').textContent = address;
    input('del-input').value = '';
    button('del-submit').disabled = true;
    $('del-err').hidden = true;
    dialog('del-sheet').showModal();
    $('del-input').focus();
  }

  const confirmed = () => input('del-input').value.trim().toLowerCase() === deleting;

  $('del-input').addEventListener('input', () => {
    button('del-submit').disabled = !confirmed();
  });

  $('del-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!confirmed()) return;
    const submit = button('del-submit');
    submit.disabled = true;
    $('del-err').hidden = true;
    try {
      await api('DELETE', '/admin/api/boxes/' + encodeURIComponent(deleting), {
        confirm: input('del-input').value.trim(),
      });
      dialog('del-sheet').close();
      loadBoxes();
      loadState();
    } catch (err) {
      fail(err, $('del-err'));
    } finally {
      submit.disabled = !confirmed();
    }
  });

  // Server state

  async function loadState() {
    try {
      const answer = await api('GET', '/admin/api/state');
      state = await answer.json();
    } catch (e) {
      fail(e);
      return;
    }
    drawAttention();
    drawWelcome();
    drawCards();
    if (state) input('add-text').placeholder = 'ulvane-pub-1:… name@' + state.name;
  }

  /**
   * The version as shown: "v1.2.3-5-gabc1234-dirty" shows as v1.2.3.
   * @param {string} version
   */
  function shortVersion(version) {
    const m = /^(v?\d+\.\d+\.\d+)-/.exec(version);
    return m ? m[1] : version;
  }

  /**
   * Seconds as days, hours and minutes: 90061 gives 1 d 1 h 1 min.
   * @param {number} s
   */
  function uptime(s) {
    const d = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    const parts = [];
    if (d > 0) parts.push(d + ' ' + t('d_days'));
    if (d > 0 || h > 0) parts.push(h + ' ' + t('d_hours'));
    parts.push(m + ' ' + t('d_minutes'));
    return parts.join(' ');
  }

  function drawCards() {
    if (!state) return;
    /**
     * @param {string} label
     * @param {string} value
     * @param {string} [title]
     */
    const card = (label, value, title) =>
      el(
        'div',
        { class: 'stat' },
        el('span', { class: 'label' }, t(label)),
        el('div', { class: value.length > 16 ? 'value long' : 'value', title: title ?? value }, value),
      );
    $('db-moved').hidden = state.db_moved !== true;
    // Below this the next expiry batch may not fit.
    const lowDisk = 64 * 1024 * 1024;
    const free = Number(state.disk_free);
    const low = Number.isFinite(free) && free >= 0 && free < lowDisk;
    $('disk-low').hidden = !low;
    if (low) $('disk-low').textContent = t('disk_low', { free: bytes(free) });
    const version = String(state.version || '');
    $('cards').replaceChildren(
      card('srv_version', version ? shortVersion(version) : t('unknown'), version || t('unknown')),
      card('srv_uptime', uptime(Number(state.uptime) || 0)),
      card('srv_db', bytes(Number(state.db_bytes) || 0)),
      card('srv_disk_free', free >= 0 ? bytes(free) : t('unknown')),
      card('srv_boxes', String(state.boxes)),
      card('srv_letters', String(state.letters)),
      card('srv_cert', state.cert_not_after ? UV.date(state.cert_not_after) : t('unknown')),
    );
  }

  // Backup

  $('backup-btn').addEventListener('click', async () => {
    const start = button('backup-btn');
    const progress = $('backup-progress');
    const status = $('backup-status');
    const bar = /** @type {HTMLProgressElement} */ ($('backup-bar'));
    start.disabled = true;
    clearNotice();
    // The server copies the whole database before the first byte comes.
    status.textContent = t('backup_preparing');
    bar.removeAttribute('value');
    progress.hidden = false;
    try {
      const answer = await api('POST', '/admin/backup', {});
      const header = answer.headers.get('Content-Disposition') || '';
      const quoted = /filename="([^"]+)"/.exec(header);
      const name = quoted ? quoted[1] : 'ulvane.db';
      const total = Number(answer.headers.get('Content-Length')) || 0;
      /** @type {BlobPart[]} */
      const parts = [];
      let done = 0;
      const shown = () => {
        status.textContent = t('backup_downloading', { done: bytes(done), total: bytes(total) });
        if (total > 0) {
          bar.max = total;
          bar.value = done;
        }
      };
      shown();
      if (answer.body) {
        const reader = answer.body.getReader();
        for (;;) {
          const { done: ended, value } = await reader.read();
          if (ended) break;
          parts.push(value);
          done += value.byteLength;
          shown();
        }
      }
      const blob = new Blob(parts, { type: 'application/octet-stream' });
      const url = URL.createObjectURL(blob);
      const link = el('a', { href: url, download: name, hidden: true });
      document.body.appendChild(link);
      link.click();
      link.remove();
      window.setTimeout(() => URL.revokeObjectURL(url), 10000);
      toast(t('backup_saved', { name, size: bytes(blob.size) }));
    } catch (e) {
      fail(e);
    } finally {
      progress.hidden = true;
      start.disabled = false;
    }
  });

  // Navigation and sign-out

  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => {
      if (!(item instanceof HTMLElement)) return;
      const view = item.dataset.view;
      for (const other of document.querySelectorAll('.nav-item')) {
        if (other === item) other.setAttribute('aria-current', 'page');
        else other.removeAttribute('aria-current');
        if (other instanceof HTMLElement) $('v-' + other.dataset.view).hidden = other !== item;
      }
      clearNotice();
      if (view === 'server') loadState();
    });
  }

  $('logout').addEventListener('click', async () => {
    try {
      await api('POST', '/admin/logout', {});
    } catch {
      // the session is gone either way
    }
    signedOut();
  });

  // Copy buttons

  /**
   * @param {string} buttonId
   * @param {string} textId
   */
  const copier = (buttonId, textId) =>
    $(buttonId).addEventListener('click', () => copy($(textId).textContent || '', $(buttonId)));
  copier('copy-login', 'login-cmd');
  copier('welcome-copy', 'welcome-cmd');
  copier('done-copy', 'done-cmd');

  // Start: sign in with a link, or find out whether a session is still on.

  /** @returns {boolean} whether the address carried a link */
  function takeLink() {
    const fragment = location.hash.slice(1);
    if (fragment === '') return false;
    // The link works once; it stays out of the history.
    history.replaceState(null, '', '/admin');
    signIn(fragment);
    return true;
  }

  // A new link pasted into this tab changes only the fragment.
  window.addEventListener('hashchange', takeLink);

  if (!takeLink()) {
    api('GET', '/admin/api/state')
      .then((answer) => answer.json())
      .then((data) => enter(String(data.address)))
      .catch(() => signedOut());
  }
})();
