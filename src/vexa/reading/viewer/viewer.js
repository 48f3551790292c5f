// The call-tree viewer of a trace written by ``vexa html``.
//
// Nodes arrive as rows [id, parent, kind, name, file, line, start, duration,
// arguments, result, locals, call line, end line, flags] in any order; ids
// number them in entry order, so a parent's id is below its children's.
// Only the rows in view are in the DOM: the visible list holds node ids and
// the scroller renders a window of it.
"use strict";
(function () {
  const ROW = 20;
  const MAX_HEIGHT = 8e6; // px; taller lists are scrolled proportionally
  const FOLD_ROWS = 400; // levels are unfolded at first while the tree stays shorter
  const [ID, PARENT, KIND, NAME, FILE, LINE, START, DURATION, ARGS, RESULT, LOCALS, CALL_LINE, END_LINE, FLAGS] =
    [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13];
  const THREAD = 0, CALL = 1, RESUME = 2, THROW = 3, NOTE = 4, ORPHAN = 5;
  const RAISED = 1, YIELDED = 2, UNFINISHED = 4, OMITTED = 8;
  const SYMBOLS = ["", "→", "↻", "⚡", "•", "←"];

  const meta = JSON.parse(document.getElementById("vexa-meta").textContent);
  const strings = meta.strings;
  const count = meta.nodes;
  const node = new Array(count);
  const parent = new Int32Array(count).fill(-1);
  for (const row of JSON.parse(document.getElementById("vexa-nodes").textContent)) {
    node[row[ID]] = row;
    parent[row[ID]] = row[PARENT];
  }
  // Children in entry order, as ranges of one array.
  const first = new Int32Array(count + 1);
  for (let i = 0; i < count; i++) if (parent[i] >= 0) first[parent[i] + 1]++;
  for (let i = 0; i < count; i++) first[i + 1] += first[i];
  const children = new Int32Array(Math.max(first[count], 1));
  const next = first.slice(0, count);
  for (let i = 0; i < count; i++) if (parent[i] >= 0) children[next[parent[i]]++] = i;
  const depth = new Uint16Array(count);
  const roots = [];
  for (let i = 0; i < count; i++) {
    if (parent[i] >= 0) depth[i] = depth[parent[i]] + 1;
    else roots.push(i);
  }
  const childCount = (id) => first[id + 1] - first[id];

  const expanded = new Uint8Array(count);
  const matched = new Uint8Array(count);
  let visible = [];
  let selected = -1;
  let scale = 1;
  let matches = [];
  let current = -1;
  let haystacks = null;

  const $ = (id) => document.getElementById(id);
  const tree = $("tree"), rowsView = $("rows"), spacer = $("spacer"), panel = $("panel");

  function escape(text) {
    return String(text).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
  }

  function milliseconds(seconds) {
    if (seconds === null || seconds === undefined) return "";
    const ms = seconds * 1e3;
    return ms < 10 ? ms.toFixed(3) + " ms" : ms < 10000 ? ms.toFixed(1) + " ms" : (ms / 1e3).toFixed(2) + " s";
  }

  function where(row) {
    const file = strings[row[FILE]];
    if (!file) return "";
    const base = file.split(/[\\/]/).pop();
    return row[LINE] === null ? base : base + ":" + row[LINE];
  }

  function resultText(row) {
    const flags = row[FLAGS];
    if (flags & UNFINISHED) return " … (unfinished)";
    if (flags & OMITTED) return " (values omitted: stack limit)";
    if (row[RESULT] === null) return "";
    if (flags & RAISED) return " ✗ " + row[RESULT];
    if (flags & YIELDED) return " ⇠ " + row[RESULT];
    return " = " + row[RESULT];
  }

  function rowHtml(id) {
    const row = node[id];
    const kind = row[KIND];
    const classes = ["row", "k" + kind];
    if (id === selected) classes.push("selected");
    if (matched[id]) classes.push("match");
    if (row[FLAGS] & RAISED) classes.push("raised");
    const toggle = childCount(id) ? (expanded[id] ? "▾" : "▸") : "";
    let args = "";
    if (kind === CALL) args = "(" + row[ARGS].map((pair) => pair[0] + "=" + pair[1]).join(", ") + ")";
    else if (kind === RESUME || kind === THROW) args = row[ARGS].map((pair) => " " + pair[0] + " " + pair[1]).join("");
    const took = kind === NOTE || kind === ORPHAN ? "" : milliseconds(row[DURATION]);
    return `<div class="${classes.join(" ")}" data-id="${id}" style="padding-left:${depth[id] * 14 + 4}px">` +
      `<span class="toggle">${toggle}</span><span class="sym">${SYMBOLS[kind]}</span> ` +
      `<span class="name">${escape(strings[row[NAME]])}</span><span class="args">${escape(args)}</span>` +
      `<span class="result">${escape(resultText(row))}</span> ` +
      `<span class="where">${escape(where(row))}</span> <span class="took">${took}</span></div>`;
  }

  function rebuild() {
    const out = [];
    const stack = roots.slice().reverse();
    while (stack.length) {
      const id = stack.pop();
      out.push(id);
      if (expanded[id]) for (let k = first[id + 1] - 1; k >= first[id]; k--) stack.push(children[k]);
    }
    visible = out;
    const height = visible.length * ROW;
    scale = height > MAX_HEIGHT ? height / MAX_HEIGHT : 1;
    spacer.style.height = height / scale + "px";
    render();
  }

  function render() {
    const top = tree.scrollTop * scale;
    const start = Math.min(Math.floor(top / ROW), Math.max(visible.length - 1, 0));
    const shown = Math.ceil(tree.clientHeight / ROW) + 2;
    rowsView.style.transform = `translateY(${tree.scrollTop - (top - start * ROW)}px)`;
    const html = [];
    for (let i = start; i < Math.min(start + shown, visible.length); i++) html.push(rowHtml(visible[i]));
    rowsView.innerHTML = html.join("");
  }

  function toggle(id, open) {
    if (!childCount(id)) return;
    expanded[id] = open === undefined ? !expanded[id] : open;
    rebuild();
  }

  function reveal(id) {
    for (let p = parent[id]; p >= 0; p = parent[p]) expanded[p] = 1;
    rebuild();
    const index = visible.indexOf(id);
    const top = index * ROW, view = tree.scrollTop * scale;
    if (top < view || top + ROW > view + tree.clientHeight) tree.scrollTop = Math.max(top - tree.clientHeight / 3, 0) / scale;
    render();
  }

  function select(id, scroll) {
    selected = id;
    if (scroll) reveal(id);
    else render();
    showPanel(id);
  }

  function table(pairs) {
    if (!pairs.length) return '<p class="hint">none</p>';
    return "<table>" + pairs.map((pair) => `<tr><td>${escape(pair[0])}</td><td>${escape(pair[1])}</td></tr>`).join("") + "</table>";
  }

  function threadOf(id) {
    let root = id;
    while (parent[root] >= 0) root = parent[root];
    return strings[node[root][NAME]];
  }

  function showPanel(id) {
    const row = node[id];
    const kind = row[KIND];
    const parts = [`<h2 id="detail-name">${escape(strings[row[NAME]])}</h2>`];
    const file = strings[row[FILE]];
    if (file) parts.push(`<div id="detail-where">${escape(file)}${row[LINE] === null ? "" : ":" + row[LINE]}</div>`);
    const facts = [];
    if (kind !== THREAD) facts.push(["thread", threadOf(id)]);
    if (row[START] !== null) facts.push(["started", "+" + milliseconds(row[START]) + " after the trace began"]);
    if (row[DURATION] !== null) facts.push(["took", milliseconds(row[DURATION])]);
    if (row[END_LINE] !== null) facts.push(["ended at line", String(row[END_LINE])]);
    if (childCount(id)) facts.push(["inside", childCount(id).toLocaleString() + " calls and records"]);
    parts.push(table(facts));
    const caller = parent[id];
    if (caller >= 0 && node[caller][KIND] !== THREAD) {
      const line = row[CALL_LINE] === null ? "" : ` at line ${row[CALL_LINE]}`;
      parts.push(`<h3>Called from</h3><p id="detail-caller"><a data-jump="${caller}">${escape(strings[node[caller][NAME]])}</a>${line}</p>`);
    }
    if (kind === NOTE) {
      parts.push("<h3>Fields</h3>" + table(row[ARGS]));
    } else if (kind !== THREAD) {
      parts.push(`<h3>${kind === CALL ? "Arguments" : "Received"}</h3>` + table(row[ARGS]));
      const flags = row[FLAGS];
      const label = flags & RAISED ? "Exception" : flags & YIELDED ? "Yielded" : "Return value";
      if (flags & UNFINISHED) parts.push('<h3>Result</h3><p class="hint">The trace ends before this call does.</p>');
      else if (flags & OMITTED) parts.push('<h3>Result</h3><p class="hint">Values omitted: the stack was nearly exhausted.</p>');
      else parts.push(`<h3>${label}</h3><pre id="detail-result">${escape(row[RESULT])}</pre>`);
      parts.push("<h3>Locals at the end</h3>" + table(row[LOCALS]));
    }
    panel.innerHTML = parts.join("");
  }

  function haystack(id) {
    const row = node[id];
    let text = strings[row[NAME]];
    for (const pair of row[ARGS]) text += "\n" + pair[0] + "=" + pair[1];
    if (row[RESULT] !== null) text += "\n" + row[RESULT];
    for (const pair of row[LOCALS]) text += "\n" + pair[0] + "=" + pair[1];
    return text.toLowerCase();
  }

  function search(query) {
    query = query.trim().toLowerCase();
    for (const id of matches) matched[id] = 0;
    matches = [];
    current = -1;
    if (query) {
      if (!haystacks) {
        haystacks = new Array(count);
        for (let i = 0; i < count; i++) haystacks[i] = haystack(i);
      }
      for (let i = 0; i < count; i++) if (haystacks[i].includes(query)) matches.push(i);
      for (const id of matches) matched[id] = 1;
    }
    $("matches").textContent = !query ? "" : matches.length ? `${matches.length.toLocaleString()} matches` : "no match";
    if (matches.length) step(1);
    else render();
  }

  function step(direction) {
    if (!matches.length) return;
    current = (current + direction + matches.length) % matches.length;
    $("matches").textContent = `${(current + 1).toLocaleString()} of ${matches.length.toLocaleString()} matches`;
    select(matches[current], true);
  }

  // Unfold level by level while the tree stays short.
  let level = roots.slice();
  for (const id of level) expanded[id] = 1;
  let rows = roots.length + roots.reduce((sum, id) => sum + childCount(id), 0);
  for (;;) {
    level = level.flatMap((id) => Array.from(children.subarray(first[id], first[id + 1]))).filter((id) => childCount(id));
    const more = level.reduce((sum, id) => sum + childCount(id), 0);
    if (!level.length || rows + more > FOLD_ROWS) break;
    for (const id of level) expanded[id] = 1;
    rows += more;
  }

  $("title").textContent = meta.title;
  $("summary").textContent = `${(count - roots.length).toLocaleString()} calls and records in ${roots.length} thread${roots.length === 1 ? "" : "s"}`;
  $("about").textContent = meta.header.join("\n");
  document.title = meta.title;

  tree.addEventListener("scroll", render);
  window.addEventListener("resize", render);
  rowsView.addEventListener("click", (event) => {
    const row = event.target.closest(".row");
    if (!row) return;
    const id = Number(row.dataset.id);
    if (event.target.classList.contains("toggle")) toggle(id);
    else select(id, false);
    tree.focus({ preventScroll: true });
  });
  rowsView.addEventListener("dblclick", (event) => {
    const row = event.target.closest(".row");
    if (row) toggle(Number(row.dataset.id));
  });
  panel.addEventListener("click", (event) => {
    const link = event.target.closest("[data-jump]");
    if (link) select(Number(link.dataset.jump), true);
  });
  tree.addEventListener("keydown", (event) => {
    const index = visible.indexOf(selected);
    const moves = {
      ArrowDown: () => index + 1 < visible.length && select(visible[index + 1], true),
      ArrowUp: () => index > 0 && select(visible[index - 1], true),
      ArrowRight: () => selected >= 0 && toggle(selected, true),
      ArrowLeft: () => selected >= 0 && (expanded[selected] && childCount(selected) ? toggle(selected, false)
        : parent[selected] >= 0 && select(parent[selected], true)),
      Enter: () => selected >= 0 && toggle(selected),
    };
    if (moves[event.key]) {
      moves[event.key]();
      event.preventDefault();
    }
  });
  const box = $("search");
  box.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    if (box.value.trim().toLowerCase() === box.dataset.searched && matches.length) step(event.shiftKey ? -1 : 1);
    else {
      box.dataset.searched = box.value.trim().toLowerCase();
      search(box.value);
    }
  });
  $("next").addEventListener("click", () => step(1));
  $("previous").addEventListener("click", () => step(-1));
  rebuild();
  document.body.dataset.ready = "true";
})();
