// Loads the page's thirty real scripts, in the document's order, into one vm context with small
// stubs of the web view (document, elements, fetch, timers, MapLibre), as classic scripts sharing
// one global scope. Tests then call the scripts' functions and read their globals.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const documentText = fs.readFileSync(path.join(root, 'static', 'index.html'), 'utf8');

// The script paths in the order the document loads them.
export function scriptPaths() {
  return [...documentText.matchAll(/<script src="\/static\/client\/js\/([^"]+)"><\/script>/g)].map((m) =>
    path.join(root, 'static', 'client', 'js', m[1]),
  );
}

class FakeClassList {
  constructor(el) {
    this.el = el;
  }
  get list() {
    return this.el.className.split(/\s+/).filter(Boolean);
  }
  set(list) {
    this.el.className = list.join(' ');
  }
  add(...names) {
    this.set([...new Set([...this.list, ...names])]);
  }
  remove(...names) {
    this.set(this.list.filter((c) => !names.includes(c)));
  }
  toggle(name, force) {
    const on = force === undefined ? !this.contains(name) : force;
    if (on) this.add(name);
    else this.remove(name);
    return on;
  }
  contains(name) {
    return this.list.includes(name);
  }
  [Symbol.iterator]() {
    return this.list[Symbol.iterator]();
  }
}

export class FakeElement {
  constructor(tag = 'div', id = '') {
    this.tagName = tag.toUpperCase();
    this.id = id;
    this.nodeType = 1;
    this.className = '';
    this.textContent = '';
    this.value = '';
    this.checked = false;
    this.style = {};
    this.dataset = {};
    this.attributes = {};
    this.children = [];
    this.parentNode = null;
    this.listeners = {};
    this.classList = new FakeClassList(this);
  }
  getAttribute(name) {
    return name in this.attributes ? this.attributes[name] : null;
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }
  appendChild(child) {
    child.parentNode = this;
    this.children.push(child);
    return child;
  }
  append(...children) {
    for (const c of children) this.appendChild(c);
  }
  replaceChildren(...children) {
    this.children = [];
    this.append(...children);
  }
  remove() {
    if (this.parentNode) this.parentNode.children = this.parentNode.children.filter((c) => c !== this);
    this.parentNode = null;
  }
  replaceWith(other) {
    const parent = this.parentNode;
    if (!parent) return;
    parent.children[parent.children.indexOf(this)] = other;
    other.parentNode = parent;
    this.parentNode = null;
  }
  get firstChild() {
    return this.children[0] || null;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  closest() {
    return null;
  }
}

class FakeMap {
  constructor(options) {
    this.options = options;
    this.layers = new Map(options.style.layers.map((l) => [l.id, { ...l, layout: { ...(l.layout || {}) } }]));
    this.sources = new Map(Object.entries(options.style.sources));
    this.handlers = {};
    this.calls = [];
  }
  on(type, fn) {
    (this.handlers[type] ||= []).push(fn);
    return this;
  }
  once(type, fn) {
    return this.on(type, fn);
  }
  // Runs the handlers of an event and forgets them, as the events here fire once.
  fire(type) {
    const handlers = this.handlers[type] || [];
    delete this.handlers[type];
    for (const fn of handlers) fn();
  }
  addControl() {}
  getLayer(id) {
    return this.layers.get(id);
  }
  getSource(id) {
    return this.sources.get(id);
  }
  setLayoutProperty(id, name, value) {
    this.layers.get(id).layout[name] = value;
  }
  addSource(id, source) {
    this.sources.set(id, {
      ...source,
      setData(data) {
        this.data = data;
      },
    });
  }
  removeSource(id) {
    this.sources.delete(id);
  }
  addLayer(layer) {
    this.layers.set(layer.id, { ...layer, layout: {} });
  }
  removeLayer(id) {
    this.layers.delete(id);
  }
  fitBounds(bounds, options) {
    this.calls.push(['fitBounds', bounds, options]);
  }
  flyTo(options) {
    this.calls.push(['flyTo', options]);
  }
  resize() {}
  triggerRepaint() {
    this.calls.push(['triggerRepaint']);
  }
}

class FakeLngLatBounds {
  constructor(sw, ne) {
    this.sw = [...sw];
    this.ne = [...ne];
  }
  extend(c) {
    this.sw = [Math.min(this.sw[0], c[0]), Math.min(this.sw[1], c[1])];
    this.ne = [Math.max(this.ne[0], c[0]), Math.max(this.ne[1], c[1])];
    return this;
  }
}

class FakeMarker {
  constructor(options) {
    this.element = options.element;
    this.rotation = options.rotation || 0;
  }
  setRotation(degrees) {
    this.rotation = degrees;
    return this;
  }
  getRotation() {
    return this.rotation;
  }
  setLngLat(p) {
    this.lngLat = p;
    return this;
  }
  setPopup(popup) {
    this.popup = popup;
    return this;
  }
  getPopup() {
    return this.popup;
  }
  getElement() {
    return this.element;
  }
  addTo() {
    return this;
  }
}

// A popup is shown by `show()`, as the map does on a click of its marker: it fires "open".
class FakePopup {
  constructor() {
    this.handlers = {};
    this.opened = false;
  }
  on(type, fn) {
    (this.handlers[type] ||= []).push(fn);
    return this;
  }
  isOpen() {
    return this.opened;
  }
  show() {
    this.opened = true;
    for (const fn of this.handlers.open || []) fn();
    return this;
  }
  setHTML(html) {
    this.html = html;
    return this;
  }
}

// A worker made from a blob of script text runs that text in a context of its own, with the page's
// scripted fetch (addresses on the page's origin given as paths). Messages are structured clones
// delivered on the microtask queue, so a test's turn of the event loop carries them through.
class FakeBlob {
  constructor(parts) {
    this.text = parts.join('');
  }
}

function fakeWorkerClass(page, blobs) {
  return class FakeWorker {
    constructor(url) {
      const self = {
        postMessage: (data) => {
          const copy = structuredClone(data);
          queueMicrotask(() => this.onmessage && this.onmessage({ data: copy }));
        },
      };
      const scope = {
        self,
        TextDecoder,
        console: page.console,
        fetch: (input, init) => page.fetch(String(input).replace(page.location.origin, ''), init),
      };
      vm.createContext(scope);
      vm.runInContext(blobs.get(url).text, scope);
      this.scope = self;
    }
    postMessage(data) {
      const copy = structuredClone(data);
      queueMicrotask(() => this.scope.onmessage({ data: copy }));
    }
  };
}

// A fetch answer as the scripts read it.
export function answer(status, body, headers = {}) {
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  const make = () => ({
    status,
    ok: status >= 200 && status < 300,
    headers: { get: (name) => lower[name.toLowerCase()] ?? null },
    json: async () => JSON.parse(text),
    text: async () => text,
    // The body as a stream of 5-byte pieces, which cut through texts and characters.
    get body() {
      const bytes = new TextEncoder().encode(text);
      let at = 0;
      return new ReadableStream({
        pull(controller) {
          if (at >= bytes.length) controller.close();
          else controller.enqueue(bytes.slice(at, (at += 5)));
        },
      });
    },
    clone: make,
  });
  return make();
}

// A context with every script loaded. `fetchAnswers(url, init)` gives each fetch's answer (or
// throws for a transport failure); every call is recorded in `fetches`. `mapLoadsAfter` names the
// script after which the map fires "load", as a real map can while the parser waits for the next
// script; without it the map never loads.
export function loadPage({ width = 1280, fetchAnswer = () => answer(404, ''), mapLoadsAfter = null } = {}) {
  const elements = new Map();
  const body = new FakeElement('body');
  const documentListeners = {};
  const document = {
    body,
    getElementById(id) {
      if (!elements.has(id)) {
        if (!new RegExp(`id="${id}"`).test(documentText) && ![...body.children].some((c) => c.id === id)) return null;
        elements.set(id, new FakeElement('div', id));
      }
      const el = elements.get(id);
      return el;
    },
    createElement: (tag) => new FakeElement(tag),
    addEventListener(type, fn, capture) {
      (documentListeners[type] ||= []).push({ fn, capture: !!capture });
    },
  };
  // Elements the scripts append to the body are found by id like the document's own.
  const getById = document.getElementById;
  document.getElementById = (id) => body.children.find((c) => c.id === id) || getById.call(document, id);

  const fetches = [];
  const timers = [];
  const alerts = [];
  const errors = [];
  const debugs = [];
  const context = {
    document,
    console: { ...console, error: (...args) => errors.push(args), debug: (...args) => debugs.push(args) },
    location: { origin: 'http://127.0.0.1:8080' },
    innerWidth: width,
    alert: (text) => alerts.push(text),
    // A timer's id is its place in `timers` plus one; a cleared timer is marked, not removed.
    // Bound, so that like the browser's own timers they read as native code.
    setInterval: ((fn, ms) => timers.push({ fn, ms, repeat: true })).bind(null),
    setTimeout: ((fn, ms) => timers.push({ fn, ms, repeat: false })).bind(null),
    clearInterval: (id) => timers[id - 1] && (timers[id - 1].cleared = true),
    clearTimeout: (id) => timers[id - 1] && (timers[id - 1].cleared = true),
    addEventListener() {},
    fetch: async (input, init) => {
      fetches.push({ input, init });
      return fetchAnswer(String(input), init);
    },
    maplibregl: {
      Map: FakeMap,
      NavigationControl: class {},
      LngLatBounds: FakeLngLatBounds,
      Marker: FakeMarker,
      Popup: FakePopup,
      addProtocol() {},
    },
  };
  const blobs = new Map();
  context.Blob = FakeBlob;
  context.URL = {
    createObjectURL(blob) {
      const url = 'blob:' + context.location.origin + '/' + (blobs.size + 1);
      blobs.set(url, blob);
      return url;
    },
    revokeObjectURL(url) {
      blobs.delete(url);
    },
  };
  context.Worker = fakeWorkerClass(context, blobs);
  context.window = context;
  vm.createContext(context);
  for (const file of scriptPaths()) {
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
    if (path.basename(file) === mapLoadsAfter) vm.runInContext('map', context).fire('load');
  }
  // Reads a top-level binding (let/const are not properties of the global object).
  const global = (name) => vm.runInContext(name, context);
  return { context, global, fetches, timers, alerts, errors, debugs, elements, body, documentListeners };
}
