// Declared actions: runs the data-on-click, data-on-change, data-on-input and data-on-submit
// attributes of the markup. The attribute's text is a list of calls (name path and literal or
// named arguments); it is cut into tokens and resolved name by name, never evaluated as code.

// One token: a quoted text with backslash escapes, a number, a name path, or ( ) , ;
const ACTION_TOKEN = /\s*(?:('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*")|(-?\d+(?:\.\d+)?)|([A-Za-z_$][\w$]*(?:\.[A-Za-z_$][\w$]*)*)|([(),;]))/y;

// Parsed calls by attribute text, for the life of the page.
const actionCache = new Map();

function actionUnreadable(src) {
  return new Error('Action illisible : ' + src);
}

function tokenizeAction(src) {
  const tokens = [];
  let pos = 0;
  for (;;) {
    const rest = src.slice(pos);
    if (/^\s*$/.test(rest)) return tokens;
    ACTION_TOKEN.lastIndex = pos;
    const m = ACTION_TOKEN.exec(src);
    if (!m) throw actionUnreadable(src);
    tokens.push(m[1] || m[2] || m[3] || m[4]);
    pos = ACTION_TOKEN.lastIndex;
  }
}

function parseAction(src) {
  const tokens = tokenizeAction(src);
  const calls = [];
  let i = 0;
  while (i < tokens.length) {
    if (tokens[i] === ';') {
      i++;
      continue;
    }
    const path = tokens[i++];
    if (tokens[i++] !== '(') throw actionUnreadable(src);
    const args = [];
    for (;;) {
      if (i >= tokens.length) throw actionUnreadable(src);
      const tok = tokens[i++];
      if (tok === ')') break;
      if (tok === '(' || tok === ';') throw actionUnreadable(src);
      args.push(tok);
      if (tokens[i] === ',') i++;
    }
    calls.push({ path, args });
  }
  return calls;
}

function resolveActionPath(path, el, ev) {
  const names = path.split('.');
  let owner = globalThis;
  let value;
  if (names[0] === 'this') value = el;
  else if (names[0] === 'event') value = ev;
  else value = globalThis[names[0]];
  for (let i = 1; i < names.length; i++) {
    owner = value;
    value = value === null || value === undefined ? undefined : value[names[i]];
  }
  return { owner, value };
}

function actionArgument(tok, el, ev) {
  const quote = tok[0];
  if (quote === "'" || quote === '"') return tok.slice(1, -1).replace(/\\(.)/g, '$1');
  if (/^-?\d/.test(tok)) return Number(tok);
  if (tok === 'true') return true;
  if (tok === 'false') return false;
  if (tok === 'null') return null;
  if (tok === 'undefined') return undefined;
  return resolveActionPath(tok, el, ev).value;
}

// The browser's own functions that a declared action may call; every other function it names must
// be one of the page's scripts. A name that leads to anything else (eval, Function, timers,
// Reflect.apply, Function.prototype.call …) is refused like an unknown name, so text that found its
// way into an attribute can never be run as code.
const ALLOWED_BROWSER_FUNCTIONS = [
  globalThis.print,
  globalThis.Event && Event.prototype.stopPropagation,
  globalThis.Event && Event.prototype.preventDefault,
].filter(Boolean);

function isPageFunction(fn) {
  if (typeof fn !== 'function') return false;
  if (ALLOWED_BROWSER_FUNCTIONS.includes(fn)) return true;
  return !/\{\s*\[native code\]\s*\}\s*$/.test(Function.prototype.toString.call(fn));
}

function runAction(src, el, ev) {
  let calls = actionCache.get(src);
  if (!calls) {
    calls = parseAction(src);
    actionCache.set(src, calls);
  }
  for (const call of calls) {
    const { owner, value } = resolveActionPath(call.path, el, ev);
    const args = call.args.map((tok) => actionArgument(tok, el, ev));
    if (!isPageFunction(value)) {
      throw new Error('Fonction inconnue : ' + call.path);
    }
    value.apply(owner, args);
  }
}

function dispatchDeclaredAction(ev) {
  const attribute = 'data-on-' + ev.type;
  for (let el = ev.target; el; el = el.parentNode) {
    if (el.nodeType !== 1) continue;
    const src = el.getAttribute(attribute);
    if (src !== null) runAction(src, el, ev);
    if (ev.cancelBubble) return;
  }
}

if (typeof document !== 'undefined') {
  for (const type of ['click', 'change', 'input', 'submit']) {
    document.addEventListener(type, dispatchDeclaredAction);
  }
}
